#pragma once
#ifndef BREVON_LAYER_USES_SIM
#error "this target's layer may not use sim/ (cmake/BrevonLayers.cmake)"
#endif
// A simulated token as the bench keeps it: its properties, plug state and
// state, format password, the three tables and the faults waiting on it, and
// the ways a token comes into being (fresh, as after a demonstration run,
// formatted).
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"
#include "frame/table_entries.h"
#include "sim/token_behaviour.h"

namespace brevon::sim {

inline constexpr size_t kMaxTableSize = 256;  // indices travel as one byte
inline constexpr uint32_t kDefaultTokenId = 0x01020304;

// A token's password and counter rows are the ones the project holds.
using brevon::CounterEntry;
using brevon::PasswordEntry;

struct MemoryEntry {
    std::array<uint8_t, 16> data{};
    bool locked = false;
};

// Which library call a fault waits for.
enum class FaultCall { Find, Start, Talk, End };

enum class FaultKind {
    Status,        // the call returns `value` (a talk never reaches the token)
    Unplug,        // the token is unplugged at that call, which returns 0x600
    BadCheck,      // talk: the token answers, one byte of the reply check field is broken
    ReplyCounter,  // talk: the token answers, the reply counter is replaced by `value`
    StatusByte,    // talk: the token refuses the request with status byte `value`
    Proposal,      // talk, session open: the token proposes password `value`
};

// Fires at the `at`-th call of its kind on this token counted from when the
// fault was set (`seen` calls so far); one-shot unless sticky.
struct Fault {
    FaultCall call = FaultCall::Talk;
    FaultKind kind = FaultKind::Status;
    uint32_t value = 0;
    uint32_t at = 1;
    uint32_t seen = 0;
    bool sticky = false;
};

enum class TokenState { Fresh, Programmed };

// Properties in the library's order: OwnerID, NVMemorySize, RamSize,
// ProtectMemorySize, PasswordTableSize, BitsPerPassword, CounterTableSize,
// BitsPerCounter.
using Properties = std::array<uint32_t, 8>;
inline constexpr Properties kDefaultProperties{kDefaultTokenId, 16, 1, 16, 8, 15, 8, 10};
// The properties' keys in a token file, in the same order.
extern const char* const kPropertyKeys[8];

struct SimToken {
    std::string name;  // file stem without "token-": "01020304", "01020304-2"
    Properties properties = kDefaultProperties;
    bool plugged = true;
    TokenState state = TokenState::Fresh;
    std::array<uint8_t, 5> formatPassword{};
    std::vector<PasswordEntry> passwords;
    std::vector<MemoryEntry> memory;
    std::vector<CounterEntry> counters;
    std::vector<Fault> faults;
    TokenBehaviour behaviour;  // how it decides what the program may not rely on

    uint32_t id() const { return properties[0]; }
    uint32_t nvMemorySize() const { return properties[1]; }
    uint32_t protectMemorySize() const { return properties[3]; }
    uint32_t passwordTableSize() const { return properties[4]; }
    uint32_t counterTableSize() const { return properties[6]; }
};

// A token straight after formatting: tables sized from the properties and
// erased, password 0 the formatted-token password (with every right or none,
// as the behaviour's fresh rights say), the format password from the settings.
SimToken MakeFreshToken(uint32_t id, const Properties& properties = kDefaultProperties,
                        const TokenBehaviour& behaviour = {});
// The same token after a demonstration programming run: every password the
// formatted-token password with every right except BRVNPC0_TOKEN,
// BRVNPC0_DEC_WRITE, BRVNPC1_WRITE_ENABLED and BRVNPC1_CONFIG_ENABLED, every
// counter readable, writable, countable and configurable.
SimToken MakeProgrammedToken(uint32_t id, const Properties& properties = kDefaultProperties,
                             const TokenBehaviour& behaviour = {});
// Erases the tables, sets the new lowest ID byte and enters the fresh state.
// Keeps the name, the format password, plug state, faults and behaviour.
void FormatToken(SimToken& token, uint8_t newLowestIdByte);
// The tables sized from the properties, every entry zero.
void SizeTables(SimToken& token);

// Sizes above kMaxTableSize are refused (SimPropertyTooLarge: the tables are indexed by one byte).
Result ValidProperties(const Properties& properties);

}  // namespace brevon::sim
