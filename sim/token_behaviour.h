#pragma once
#ifndef BREVON_LAYER_USES_SIM
#error "this target's layer may not use sim/ (cmake/BrevonLayers.cmake)"
#endif
// Everything about a token that the program may not rely on, in one place:
// real tokens may decide each of these either way, so the simulator plays
// every choice as a setting of a token (the token file's `behaviour=` line,
// `brevonctl sim add --behaviour`), and the tests run each verdict over the
// named behaviours below. The first value of each setting is what the
// simulator did before the settings existed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brevon::sim {

struct TokenBehaviour {
    // A session opened with a slot whose two configuration bytes are zero.
    enum class UnusedSlot : uint8_t { Refused, Opens };  // Opens: the session opens, every command is refused
    // The rights of a session opened in the fresh state.
    enum class FreshRights : uint8_t {
        PasswordZeroAll,   // password 0's configuration, which the wipe sets to every right
        PasswordZeroNone,  // password 0's configuration, which the wipe sets to none (until the preparation)
        All,               // every right, whatever password 0's configuration says
    };
    // A memory read in the fresh state.
    enum class FreshMemory : uint8_t { Zeros, Refused };
    // A request the token refused.
    enum class AfterRefusal : uint8_t { SessionStays, SessionEnds };
    // The password a programmed token proposes in the session open.
    enum class Proposal : uint8_t {
        LowestOther,  // the lowest that may be proposed (BRVNPC0_TOKEN) other than the program's, else the program's
        ProgramsOwn,  // always the program's own
        HighestOther, // the highest that may be proposed other than the program's, else the program's
    };
    // Status bytes of refusals.
    enum class Refusals : uint8_t {
        Distinct,       // 0x31 no right, 0x32 not allowed, 0x22 out of range, 0x33 exhausted, 0x23 cannot lock
        NotAllowed,     // 0x32 for every refusal
        WrongPassword,  // 0x31 for every refusal
    };
    // When a fresh token becomes a programmed one.
    enum class LeavesFresh : uint8_t {
        PasswordSessionEnd,  // when the session that wrote passwords ends
        FirstPasswordWrite,  // at the first password written (that session keeps its fresh rights)
    };
    // The first reply counter of a session (each later reply takes the next one).
    enum class ReplyCounter : uint8_t { Random, One, Sequence };  // Sequence: the request's sequence number

    UnusedSlot unusedSlot = UnusedSlot::Refused;
    FreshRights freshRights = FreshRights::PasswordZeroAll;
    FreshMemory freshMemory = FreshMemory::Zeros;
    AfterRefusal afterRefusal = AfterRefusal::SessionStays;
    Proposal proposal = Proposal::LowestOther;
    Refusals refusals = Refusals::Distinct;
    LeavesFresh leavesFresh = LeavesFresh::PasswordSessionEnd;
    ReplyCounter replyCounter = ReplyCounter::Random;

    bool operator==(const TokenBehaviour&) const = default;

    // The status byte the token gives for a refusal of the given (distinct) kind.
    uint8_t refusal(uint8_t distinct) const;
};

// A behaviour by name, for the tests' matrix and `sim add --behaviour`.
struct NamedBehaviour {
    const char* name;
    TokenBehaviour behaviour;
};

// "default" first, then one behaviour per setting that differs from the
// default, then "strict", which differs in every setting at once.
const std::vector<NamedBehaviour>& NamedBehaviours();

// Text form: the settings that differ from the default, "setting:value"
// separated by blanks ("unused-slot:opens fresh-rights:none"); empty for the default.
std::string BehaviourText(const TokenBehaviour& behaviour);
// Reads the text form, or a name of NamedBehaviours(); nullopt for anything else.
std::optional<TokenBehaviour> ParseBehaviour(std::string_view text);

}  // namespace brevon::sim
