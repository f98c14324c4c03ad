#include "line/file_reason.h"

#include <sys/stat.h>

#include <cstring>

#include "common/messages.h"

namespace brevon::line {

namespace {

std::string Reason(platform::FileFault fault, int err, const std::string& path) {
    MessageId id = MessageId::FileSystemFault;
    switch (fault) {
        case platform::FileFault::NotRegular: {
            struct stat st {};
            id = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? MessageId::FileIsDirectory
                                                                       : MessageId::FileNotRegular;
            break;
        }
        // strerror's "Resource temporarily unavailable" says nothing here.
        case platform::FileFault::Locked: return std::string(MessageText(MessageId::FileLocked));
        case platform::FileFault::None: break;
        default: id = platform::FaultCode(fault); break;
    }
    std::string text(MessageText(id));
    if (err != 0 && fault != platform::FileFault::TooLarge) text += std::string(" (") + std::strerror(err) + ")";
    return text;
}

}  // namespace

std::string FileReason(const Result& failure, const std::string& path) {
    return Reason(platform::FaultOf(failure), failure.systemError(), path);
}

std::string ErrnoReason(int err, const std::string& path) { return Reason(platform::FaultOfErrno(err), err, path); }

}  // namespace brevon::line
