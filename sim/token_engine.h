#pragma once
#ifndef BREVON_LAYER_USES_SIM
#error "this target's layer may not use sim/ (cmake/BrevonLayers.cmake)"
#endif
// The token's side of the protocol: one request frame in, one reply frame out,
// over a SimToken held in memory. No files, no locks: the library layer loads
// and saves the token around each call; the tests' in-process fake token
// (tests/support/fake_token.h) keeps its tokens in memory and calls it the same way.
#include <cstdint>
#include <optional>

#include "frame/protocol.h"
#include "sim/sim_token.h"

namespace brevon::sim {

// What the token remembers about the session of one library handle.
struct TokenSessionState {
    bool open = false;
    bool freshSession = false;     // opened in the fresh state, with the formatted-token password
    bool passwordsWritten = false;  // a fresh session wrote passwords: closing it ends the fresh state
    uint8_t key[16]{};
    uint8_t rights1 = 0;  // configuration of the password that opened the session, taken at the open
    uint8_t rights2 = 0;
    bool haveSequence = false;
    uint32_t lastSequence = 0;
    uint32_t replyCounter = 0;  // last reply counter used; the next reply takes the next non-zero one

    void clear();
};

// Faults that change how the token itself answers.
struct EngineOverrides {
    std::optional<uint8_t> statusByte;  // refuse the request with this status byte
    std::optional<uint8_t> proposal;    // session open: propose this password number
    // The token's own random bytes (its random block at the open, where its
    // reply counter starts, the filler of an encrypted counter) made from this
    // seed and the request's sequence number instead of the system's, so a
    // recorded conversation is answered byte for byte the same again.
    std::optional<uint64_t> fixedRandom;
};

struct TalkResult {
    uint32_t status = 0;   // what BRVN_Talk returns
    bool changed = false;  // token state to be written back
};

// Handles one exchange; outputs are always written.
TalkResult TokenTalk(SimToken& token, TokenSessionState& session, uint32_t sequence, const uint8_t requestData[16],
                     const uint8_t requestControl[16], uint32_t& replyCounter, uint8_t replyData[16],
                     uint8_t replyControl[16], const EngineOverrides& overrides = {});

// The library session ends (EndSession/FreeToken) without a close request:
// same effect on the fresh state as the close. True when the token changed.
bool TokenSessionEnded(SimToken& token, TokenSessionState& session);

}  // namespace brevon::sim
