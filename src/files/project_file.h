#pragma once
// Project files (.bvp): eight property records, then memory, password and
// counter rows, in a CRYPTFILE.
#include <string>
#include <string_view>

#include "files/cryptfile.h"
#include "project/project.h"

namespace brevon {

inline constexpr uint32_t kTagProperty = 0x10000100;
inline constexpr uint32_t kTagMemory = 0x10000200;
inline constexpr uint32_t kTagPassword = 0x10000300;
inline constexpr uint32_t kTagCounter = 0x10000400;

enum class ProjectFileStatus { Ok, OpenError, FormatError, WrongPassword, ReadError, WriteError, CloseError, BadPassword, TableTooLarge };

struct ProjectFileResult {
    ProjectFileStatus status = ProjectFileStatus::Ok;
    std::string message;  // exactly the system's text, e.g. "Błędne hasło."; empty on success
    std::string detail;   // the operating system's reason for an open/write/close failure, if any
    bool ok() const { return status == ProjectFileStatus::Ok; }
};

// passwordUtf8 is converted to Windows-1250 first; an unencodable character is
// refused (BadPassword) and nothing is written. A failed save leaves any
// previous file untouched.
ProjectFileResult SaveProjectFile(const Project& project, const std::string& path, std::string_view passwordUtf8,
                                  RandomSource& random, const WriteHook& hook = {});
// On failure before the properties are complete, or with a table larger than
// the codecs can address, the project is left whole. A row record missing
// later leaves the new properties and the rows read so far.
ProjectFileResult LoadProjectFile(Project& project, const std::string& path, std::string_view passwordUtf8,
                                  RandomSource& random);

}  // namespace brevon
