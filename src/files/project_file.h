#pragma once
// Project files (.bvp): eight property records, then memory, password and
// counter rows, in a RecordFile.
#include <string>
#include <string_view>

#include "files/record_file.h"
#include "platform/files.h"
#include "project/project.h"

namespace brevon {

inline constexpr uint32_t kTagProperty = 0x10000100;
inline constexpr uint32_t kTagMemory = 0x10000200;
inline constexpr uint32_t kTagPassword = 0x10000300;
inline constexpr uint32_t kTagCounter = 0x10000400;

// The largest file this program writes: eight property records and three
// tables of kMaxTableEntries rows, padded, with header, length block and hash.
// Anything larger is refused before it is read.
inline constexpr uint64_t kMaxProjectContent = 8 * (8 + 4) + kMaxTableEntries * ((8 + 17) + (8 + 18) + (8 + 4));
inline constexpr uint64_t kMaxProjectFileSize = 56 + (kMaxProjectContent + 15) / 16 * 16 + 16 + 16;

enum class ProjectFileStatus { Ok, OpenError, FormatError, WrongPassword, ReadError, WriteError, CloseError, BadPassword, TableTooLarge };

struct ProjectFileResult {
    ProjectFileStatus status = ProjectFileStatus::Ok;
    std::string message;  // exactly the system's text, e.g. "Błędne hasło."; empty on success
    std::string detail;   // the operating system's reason for an open/write/close failure, if any
    platform::FileFault fault = platform::FileFault::None;  // the kind of that reason
    bool ok() const { return status == ProjectFileStatus::Ok; }
};

// The message and the reason in one line, for the command line.
std::string FileErrorLine(const ProjectFileResult& result);

// A project file held open for reading and writing and locked exclusively
// (waiting a bounded time) across a whole command, so that two commands on
// one file run one after the other; also proves that the file can be written.
platform::RegularFile LockProjectFile(const std::string& path, int lockWaitMs = platform::kDefaultLockWaitMs);

// passwordUtf8 is converted to Windows-1250 first; an unencodable character is
// refused (BadPassword) and nothing is written. A failed save leaves any
// previous file untouched.
// `locked`: the file as held by LockProjectFile, written without locking it again.
ProjectFileResult SaveProjectFile(const Project& project, const std::string& path, std::string_view passwordUtf8,
                                  RandomSource& random, const WriteHook& hook = {},
                                  const platform::RegularFile* locked = nullptr);
// On failure before the properties are complete, or with a table larger than
// the codecs can address, the project is left whole. A row record missing
// later leaves the new properties and the rows read so far.
ProjectFileResult LoadProjectFile(Project& project, const std::string& path, std::string_view passwordUtf8,
                                  RandomSource& random, const platform::RegularFile* locked = nullptr);

}  // namespace brevon
