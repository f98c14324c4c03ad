/*
 * Writes the progress of a run to a descriptor as JSON, one event a line, and passes token
 * callbacks on to an inner observer. Each callback builds an event and hands it to one writer,
 * which adds the sequence number and time. The record and row of a reservation are remembered for
 * the token events that follow, so the reservation has to come first. Once a write fails the
 * events stop, but the inner observer still gets its calls.
 */
#include "line/events.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "common/messages.h"
#include "line/hashing.h"
#include "platform/files.h"
#include "platform/secure.h"
#include "platform/text_codec.h"

namespace brevon::line {

// Collects one event's fields through chained calls; a repeated field name replaces the earlier
// value. Sequence number and time are left to write(), so an event dropped on a broken stream uses
// no number.
class EventStream::Event {
public:
    explicit Event(const char* name) : json_({{"version", kEventsVersion}, {"event", name}}) {}
    Event& with(const char* field, nlohmann::json value) {
        json_[field] = std::move(value);
        return *this;
    }
    nlohmann::json json_;
};

namespace {

// One overload per signedness, so that a serial above the signed 64-bit range keeps its value. An
// absent value becomes null and the field stays in the event.
nlohmann::json Optional(const std::optional<uint64_t>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); }
nlohmann::json Optional(const std::optional<int64_t>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); }

}  // namespace

// Appends to an existing file rather than truncating it. On success the caller owns the
// descriptor.
ResultOr<int> OpenEventsFile(const std::string& path) {
    // Non-blocking only while opening: a FIFO nobody reads is refused (ENXIO) instead of hanging the start.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
    if (fd < 0) return platform::ErrnoFileError("cannot open", path, errno);
    // Blocking is restored so that a full pipe makes later writes wait instead of failing with
    // EAGAIN, which would end the stream.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        // Built before the close, which may change errno.
        const Result failure = platform::ErrnoFileError("cannot open", path, errno);
        ::close(fd);
        return failure;
    }
    return fd;
}

void EventStream::write(const Event& event) {
    if (broken_) return;
    nlohmann::json j = event.json_;
    j["seq"] = ++seq_;
    j["time"] = IsoTimeUtc(static_cast<int64_t>(std::time(nullptr)));
    // dump escapes line breaks inside strings, so the final newline is the only one and a reader
    // can split on lines.
    const std::string line = j.dump() + "\n";
    // A reader that is gone (EPIPE; SIGPIPE is ignored by the programs) or
    // any other failure ends the stream for the rest of the run.
    if (const Result written = platform::WriteAll(fd_, line.data(), line.size(), "the events"); !written) {
        // Later events now return at the top, so the notice is given once.
        broken_ = true;
        inner_.notice(FormatMessage(MessageId::LineEventsEnded, std::strerror(written.systemError())));
    }
}

void EventStream::runStarted(int64_t batch, const std::string& batchName, const std::string& station,
                             const std::string& projectHash) {
    write(Event("run_started")
              .with("batch", batch)
              .with("batch_name", batchName)
              .with("station", station)
              .with("project_hash", projectHash));
}

void EventStream::runEnded(const LineSummary& summary, bool stopped) {
    write(Event("run_ended")
              .with("ok", summary.ok)
              .with("failed", summary.failed)
              .with("not_verified", summary.notVerified)
              .with("stopped", stopped)
              .with("aborted", summary.aborted)
              .with("reason", summary.abortMessage));
}

void EventStream::waitingForToken() {
    write(Event("waiting_for_token"));
    inner_.waitingForToken();
}

// Writes no event of its own; the values appear in the token's later events.
void EventStream::tokenReserved(int64_t record, std::optional<int64_t> dataRow) {
    record_ = record;
    dataRow_ = dataRow;
    inner_.tokenReserved(record, dataRow);
}

void EventStream::tokenStarted(uint32_t tokenId, std::optional<uint64_t> serial, const std::string& label) {
    tokenId_ = tokenId;
    write(Event("token_started")
              .with("token_id", IdText(tokenId))
              .with("serial", Optional(serial))
              .with("record", record_)
              .with("row", Optional(dataRow_))
              .with("label", label));
    inner_.tokenStarted(tokenId, serial, label);
}

void EventStream::formatted() {
    write(Event("step_done").with("step", kStepFormat));
    inner_.formatted();
}

void EventStream::programmingStep(int step) {
    write(Event("step_done").with("step", kStepProgram).with("program_step", step));
    inner_.programmingStep(step);
}

void EventStream::verified() {
    write(Event("step_done").with("step", kStepVerify));
    inner_.verified();
}

void EventStream::tokenFinished(const TokenResult& r) {
    // `ok` wins over `notVerified`; a result with neither flag counts as failed.
    const char* status = r.ok            ? StatusName(RecordStatus::Ok)
                         : r.notVerified ? StatusName(RecordStatus::NotVerified)
                                         : StatusName(RecordStatus::Failed);
    // The duration is rounded to the nearest millisecond: 1.2346 s gives 1234.6 + 0.5, cut to
    // 1235.
    write(Event("token_finished")
              .with("status", status)
              .with("token_id", IdText(r.tokenId))
              .with("serial", Optional(r.serial))
              .with("record", record_)
              .with("duration_ms", static_cast<int64_t>(r.seconds * 1000.0 + 0.5))
              .with("step", r.step)
              .with("reason", r.message));
    inner_.tokenFinished(r);
}

// Uses the same event name as a normal finish, so a reader needs only one kind of ending and tells
// this one by its status.
void EventStream::tokenWithdrawn(uint32_t tokenId) {
    write(Event("token_finished")
              .with("status", StatusName(RecordStatus::Withdrawn))
              .with("token_id", IdText(tokenId))
              .with("serial", nullptr)
              .with("record", record_)
              .with("duration_ms", 0)
              .with("step", kStepSearch)
              .with("reason", "not a new token"));
    inner_.tokenWithdrawn(tokenId);
}

void EventStream::waitingForRemoval() {
    write(Event("waiting_for_removal"));
    inner_.waitingForRemoval();
}

}  // namespace brevon::line
