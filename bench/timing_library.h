#pragma once
// A token library table that forwards every call to the real library and adds
// the time spent inside it, so a bench can split its figure into the
// library's share and ours.
#include <chrono>
#include <cstdint>

#include "token/library.h"

namespace brevon::benchsupport {

using Clock = std::chrono::steady_clock;

// The real library behind a table that times every call into it.
struct Timing {
    TokenLibraryTable real{};
    Clock::duration inside{};
    uint64_t talks = 0;
};
inline Timing gTiming;

template <typename Call>
uint32_t Timed(Timing& timing, Call call) {
    const auto t0 = Clock::now();
    const uint32_t s = call();
    timing.inside += Clock::now() - t0;
    return s;
}

inline Timing& Of(void* context) { return *static_cast<Timing*>(context); }

// The table's context is the Timing it adds to.
inline TokenLibraryTable TimingTable(Timing& timing = gTiming) {
    TokenLibraryTable t{};
    t.context = &timing;
    t.getVersion = [](void* x, uint32_t* a, uint32_t* b, uint32_t* c) {
        return Timed(Of(x), [&] { return Of(x).real.BRVN_GetVersion(a, b, c); });
    };
    t.findToken = [](void* x, void** h, uint32_t to, uint32_t id, uint8_t m, uint8_t p, uint32_t* c, uint32_t* pr) {
        return Timed(Of(x), [&] { return Of(x).real.BRVN_FindToken(h, to, id, m, p, c, pr); });
    };
    t.freeToken = [](void* x, void* h) { return Timed(Of(x), [&] { return Of(x).real.BRVN_FreeToken(h); }); };
    t.startSession = [](void* x, void* h, uint32_t v) {
        return Timed(Of(x), [&] { return Of(x).real.BRVN_StartSession(h, v); });
    };
    t.talk = [](void* x, void* h, uint32_t to, uint32_t seq, const uint8_t d[16], const uint8_t c[16], uint32_t* rc,
                uint8_t rd[16], uint8_t rctl[16]) {
        ++Of(x).talks;
        return Timed(Of(x), [&] { return Of(x).real.BRVN_Talk(h, to, seq, d, c, rc, rd, rctl); });
    };
    t.endSession = [](void* x, void* h) { return Timed(Of(x), [&] { return Of(x).real.BRVN_EndSession(h); }); };
    return t;
}

}  // namespace brevon::benchsupport
