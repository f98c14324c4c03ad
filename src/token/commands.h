#pragma once
#ifndef BREVON_LAYER_USES_TOKEN
#error "this target's layer may not use token/ (cmake/BrevonLayers.cmake)"
#endif
// The token command set: the rights masks the main window opens a session
// with, one builder that fills the request blocks for any command, and the
// row requests that the main window's operations, programming and
// verification all send (built from plain values, never from the project).
#include <cstdint>
#include <span>

#include "frame/protocol.h"
#include "token/session.h"

namespace brevon {

struct CommandRights {
    uint8_t mask1;
    uint8_t mask2;
};

// Rights the main window opens a session with for a command (zero masks for
// the commands that are sent only by programming or outside a session).
CommandRights RightsFor(Opcode command);

// Zeroes all four blocks, then writes opcode, index, argument byte and payload
// (at most 16 bytes) into the session's request blocks.
void BuildCommand(TokenSession& session, Opcode command, uint8_t index, std::span<const uint8_t> payload = {},
                  uint8_t argument = 0);

// One table row's request. A sector is written together with its write lock
// when the lock is set; counter values travel least significant byte first.
void BuildMemoryWrite(TokenSession& session, uint8_t index, const uint8_t data[16], bool locked);
void BuildCounterWrite(TokenSession& session, uint8_t index, uint16_t value);
void BuildCounterConfig(TokenSession& session, uint8_t index, uint8_t config1, uint8_t config2);
void BuildPasswordWrite(TokenSession& session, uint8_t index, const uint8_t key[16]);
void BuildPasswordConfig(TokenSession& session, uint8_t index, uint8_t config1, uint8_t config2);
// The encrypted read names the encrypting password in control byte 2.
void BuildCounterEncryptRead(TokenSession& session, uint8_t index, uint8_t password);

// The counter value in a reply's data bytes 0 (low) and 1 (high).
uint16_t ReplyCounterValue(const TokenSession& session);

}  // namespace brevon
