#pragma once
// What the record file's tests read and set inside it; the production class
// only names this probe a friend.
#include <cstdint>
#include <string>

#include "files/record_file.h"

namespace brevon {

struct RecordFileProbe {
    // The reason of the last failure as the file recorded it ("" if none): what its Result's detail() carries.
    static const std::string& lastError(const RecordFile& f) { return f.cause_.message(); }
    // Whether the last Create chose to rewrite the file in place.
    static bool writingInPlace(const RecordFile& f) { return f.writer_.inPlace(); }
    // How long Open and Create wait for a lock held by another process.
    static void setLockWait(RecordFile& f, int milliseconds) {
        f.lockWaitMs_ = milliseconds;
        f.writer_.setLockWait(milliseconds);
    }
};

}  // namespace brevon
