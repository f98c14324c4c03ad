#pragma once
// Reading a small file that may hold a secret (a password file), safe against
// whatever a path may name: a FIFO or device is refused at once instead of
// blocking, and nothing larger than the caller's cap is read into memory.
#include <cstddef>
#include <string>

namespace brevon::platform {

// Reads the whole of the regular file `path` into `contents` if it holds at
// most `maxBytes`. The file is opened non-blocking and without becoming the
// controlling terminal. On failure returns false, leaves `contents` empty (and
// wiped) and sets `reason` to the system's text ("Is a directory", "Permission
// denied", "not a regular file", ...). The caller wipes `contents` when done.
bool ReadSmallRegularFile(const std::string& path, size_t maxBytes, std::string& contents, std::string& reason);

// Reads from descriptor `fd` up to and including the first '\n', at most
// `maxBytes` bytes, one byte at a time so nothing after the line is taken
// from a shared stream. Returns false with `reason` on a read error or when
// no line end came within `maxBytes`; end of input ends the line.
bool ReadLineFromDescriptor(int fd, size_t maxBytes, std::string& line, std::string& reason);

}  // namespace brevon::platform
