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

template <typename Fn, typename... A>
uint32_t Timed(Fn fn, A... args) {
    const auto t0 = Clock::now();
    const uint32_t s = fn(args...);
    gTiming.inside += Clock::now() - t0;
    return s;
}

inline TokenLibraryTable TimingTable() {
    TokenLibraryTable t{};
    t.BRVN_GetVersion = [](uint32_t* a, uint32_t* b, uint32_t* c) { return Timed(gTiming.real.BRVN_GetVersion, a, b, c); };
    t.BRVN_FindToken = [](void** h, uint32_t to, uint32_t id, uint8_t m, uint8_t p, uint32_t* c, uint32_t* pr) {
        return Timed(gTiming.real.BRVN_FindToken, h, to, id, m, p, c, pr);
    };
    t.BRVN_FreeToken = [](void* h) { return Timed(gTiming.real.BRVN_FreeToken, h); };
    t.BRVN_StartSession = [](void* h, uint32_t v) { return Timed(gTiming.real.BRVN_StartSession, h, v); };
    t.BRVN_Talk = [](void* h, uint32_t to, uint32_t seq, const uint8_t d[16], const uint8_t c[16], uint32_t* rc,
                     uint8_t rd[16], uint8_t rctl[16]) {
        ++gTiming.talks;
        return Timed(gTiming.real.BRVN_Talk, h, to, seq, d, c, rc, rd, rctl);
    };
    t.BRVN_EndSession = [](void* h) { return Timed(gTiming.real.BRVN_EndSession, h); };
    return t;
}

}  // namespace brevon::benchsupport
