#pragma once
// What the random generator's tests read and set inside it; the production
// class only names this probe a friend.
#include <array>
#include <cstdint>

#include "token/random.h"

namespace brevon {

struct RandomGeneratorProbe {
    using Block = std::array<uint8_t, 16>;
    static const Block& key1(const RandomGenerator& g) { return g.key1_; }
    static const Block& key2(const RandomGenerator& g) { return g.key2_; }
    static const Block& counter(const RandomGenerator& g) { return g.counter_; }
    static const Block& pool(const RandomGenerator& g, int i) { return g.pools_[static_cast<size_t>(i)]; }
    static uint32_t eventCount(const RandomGenerator& g, int i) { return g.eventCount_[static_cast<size_t>(i)]; }
    static uint8_t poolCursor(const RandomGenerator& g, int source) {
        return g.poolCursor_[static_cast<size_t>(source)];
    }
    static void setCounter(RandomGenerator& g, const Block& c) { g.counter_ = c; }
    // Four billion events are out of a test's reach; the count is set instead.
    static void setEventCount(RandomGenerator& g, int i, uint32_t count) {
        g.eventCount_[static_cast<size_t>(i)] = count;
    }
};

}  // namespace brevon
