#include "line/file_reason.h"

#include <sys/stat.h>

#include <cstring>

#include "common/messages.h"

namespace brevon::line {

std::string FileReason(const platform::FileError& error, const std::string& path) {
    MessageId id = MessageId::LineFileOther;
    switch (error.fault) {
        case platform::FileFault::Missing: id = MessageId::LineFileMissing; break;
        case platform::FileFault::PermissionDenied: id = MessageId::LineFileDenied; break;
        case platform::FileFault::NotRegular: {
            struct stat st {};
            id = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? MessageId::LineFileDirectory
                                                                        : MessageId::LineFileNotRegular;
            break;
        }
        case platform::FileFault::TooLarge: id = MessageId::LineFileTooLarge; break;
        // strerror's "Resource temporarily unavailable" says nothing here.
        case platform::FileFault::Locked: return std::string(MessageText(MessageId::LineFileLocked));
        case platform::FileFault::DiskFull: id = MessageId::LineFileDiskFull; break;
        case platform::FileFault::None:
        case platform::FileFault::Other: break;
    }
    std::string text(MessageText(id));
    if (error.err != 0 && error.fault != platform::FileFault::TooLarge)
        text += std::string(" (") + std::strerror(error.err) + ")";
    return text;
}

std::string ErrnoReason(int err, const std::string& path) {
    platform::FileError error;
    error.fault = platform::FaultOfErrno(err);
    error.err = err;
    return FileReason(error, path);
}

}  // namespace brevon::line
