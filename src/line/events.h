#pragma once
#ifndef BREVON_LAYER_USES_LINE
#error "this target's layer may not use line/ (cmake/BrevonLayers.cmake)"
#endif
// The line's events for the floor's own systems: one JSON object per line,
// written with one write(2) as it happens (nothing is held back in a
// buffer). Every object carries "version" (kEventsVersion), "event", "seq"
// (from 1) and "time" (ISO 8601 UTC); the events and their fields are the
// man page's EVENTS. Never a key, a password or a data block: only the
// run's and the token's identities, steps and outcomes. The records stay
// the truth: a reader that goes away (a closed pipe) or a write that fails
// ends the stream, never the line.
#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"
#include "line/line.h"

namespace brevon::line {

inline constexpr int kEventsVersion = 1;

// The events file `path` opened for appending (made with mode 0644 when
// missing: several runs may follow one another into it): its descriptor, or
// the failure with errno as its number.
ResultOr<int> OpenEventsFile(const std::string& path);

// A LineObserver that writes each event to `fd` and passes every call on to `inner`.
class EventStream final : public LineObserver {
public:
    // `fd` stays the caller's.
    EventStream(int fd, LineObserver& inner) : fd_(fd), inner_(inner) {}

    void runStarted(int64_t batch, const std::string& batchName, const std::string& station,
                    const std::string& projectHash);
    void runEnded(const LineSummary& summary, bool stopped);
    // Whether the stream still reaches its reader.
    bool open() const { return !broken_; }

    void notice(const std::string& text) override { inner_.notice(text); }
    void waitingForToken() override;
    void tokenReserved(int64_t record, std::optional<int64_t> dataRow) override;
    void tokenStarted(uint32_t tokenId, std::optional<uint64_t> serial, const std::string& label) override;
    void formatted() override;
    void programmingStep(int step) override;
    void verified() override;
    void tokenFinished(const TokenResult& result) override;
    void tokenWithdrawn(uint32_t tokenId) override;
    void waitingForRemoval() override;

private:
    class Event;
    void write(const Event& event);

    int fd_;
    LineObserver& inner_;
    bool broken_ = false;
    uint64_t seq_ = 0;
    int64_t record_ = 0;
    std::optional<int64_t> dataRow_;
    std::optional<uint32_t> tokenId_;
};

}  // namespace brevon::line
