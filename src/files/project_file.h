#pragma once
#ifndef BREVON_LAYER_USES_FILES
#error "this target's layer may not use files/ (cmake/BrevonLayers.cmake)"
#endif
// Project files (.bvp): eight property records, then memory, password and
// counter rows, in a RecordFile.
#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"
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

// Saving and loading return a Result whose code is the catalogue entry
// (FileOpenError, FileFormatError, WrongPassword, FileReadError,
// FileWriteError, FileCloseError, PasswordNotCp1250, TableTooLarge), whose
// message is exactly the entry's text and whose detail() is the operating
// system's reason for an open, write or close failure, if any.

// The message and the reason in one line, for the command line.
std::string FileErrorLine(const Result& result);

// A project file held open for reading and writing and locked exclusively
// (waiting a bounded time) across a whole command, so that two commands on
// one file run one after the other; also proves that the file can be written.
ResultOr<platform::RegularFile> LockProjectFile(const std::string& path, int lockWaitMs = platform::kDefaultLockWaitMs);

// The project as a file holds it once decrypted: the eight property records,
// then the memory, password and counter rows, each as tag, length and data,
// in the order a save writes them. `record` gets each in turn (its buffer is
// wiped after the call) and may stop the walk by returning false; false then.
// A save writes exactly these records, so their SHA-256 names a project the
// same way whichever program, file or window it came from.
using ProjectRecordSink = std::function<bool(uint32_t tag, const uint8_t* data, uint32_t length)>;
bool ForEachProjectRecord(const Project& project, const ProjectRecordSink& record);

// passwordUtf8 is converted to Windows-1250 first; an unencodable character is
// refused (PasswordNotCp1250) and nothing is written. A failed save leaves any
// previous file untouched.
// `locked`: the file as held by LockProjectFile, written without locking it again.
Result SaveProjectFile(const Project& project, const std::string& path, std::string_view passwordUtf8,
                       RandomSource& random, const WriteHook& hook = {}, const platform::RegularFile* locked = nullptr);
// On failure before the properties are complete, or with a table larger than
// the codecs can address, the project is left whole. A row record missing
// later leaves the new properties and the rows read so far.
Result LoadProjectFile(Project& project, const std::string& path, std::string_view passwordUtf8, RandomSource& random,
                       const platform::RegularFile* locked = nullptr);

}  // namespace brevon
