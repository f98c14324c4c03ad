/*
 * Fills a session's request blocks from plain values and reads a counter value back out of its
 * reply blocks, without talking to the token itself. The row builders all go through BuildCommand,
 * which leaves the request unencrypted in requestControl and requestData. ProtectedExchange later
 * encrypts those blocks in place, so a request has to be built afresh before it can be sent again.
 * RightsFor stands apart as a lookup in a constant table that touches no session.
 */
#include "token/commands.h"

#include <algorithm>

namespace brevon {

namespace {

struct CommandEntry {
    Opcode command;
    CommandRights rights;
};

// The rights the main window opens its session with, per command. Commands
// that the main window never sends (session, format, programming) carry none.
constexpr CommandEntry kCommands[] = {
    {Opcode::SessionOpen, {0x00, 0x00}},
    {Opcode::SessionClose, {0x00, 0x00}},
    {Opcode::Format, {0x00, 0x00}},
    {Opcode::MemRead, {BRVNPC0_MEM_READ, 0x00}},
    {Opcode::MemWrite, {BRVNPC0_MEM_WRITE, 0x00}},
    {Opcode::MemWriteLock, {BRVNPC0_MEM_WRITE, 0x00}},
    {Opcode::Encrypt, {BRVNPC0_ENCRYPT, 0x00}},
    {Opcode::Decrypt, {BRVNPC0_DECRYPT, 0x00}},
    {Opcode::CntRead, {0x00, BRVNPC1_CNT_READ}},
    {Opcode::CntIncRead, {0x00, BRVNPC1_CNT_READ}},
    {Opcode::CntDecRead, {0x00, BRVNPC1_CNT_READ}},
    {Opcode::CntWrite, {0x00, BRVNPC1_CNT_WRITE}},
    {Opcode::CntEncryptRead, {0x00, BRVNPC1_CNT_READ}},
    {Opcode::CntConfig, {0x00, BRVNPC1_CNT_CONFIG}},
    {Opcode::CntPrepare, {0x00, 0x00}},
    {Opcode::PassWrite, {0x00, 0x00}},
    {Opcode::PassConfig, {0x00, 0x00}},
    {Opcode::ProgramPrepare, {0x00, 0x00}},
};

}  // namespace

CommandRights RightsFor(Opcode command) {
    // An opcode missing from the table gets the same zero masks as one listed without rights, so
    // the caller cannot tell the two apart.
    for (const auto& entry : kCommands)
        if (entry.command == command) return entry.rights;
    return {0x00, 0x00};
}

void BuildCommand(TokenSession& session, Opcode command, uint8_t index, std::span<const uint8_t> payload,
                  uint8_t argument) {
    // Clearing first leaves zeros behind a short payload: a two-byte counter value leaves data
    // bytes 2 to 15 at 0. The payload must not point into the session's own blocks, which are
    // wiped before it is copied.
    session.clearBlocks();
    session.requestControl[0] = static_cast<uint8_t>(command);
    session.requestControl[1] = index;
    session.requestControl[2] = argument;
    // Control byte 3 stays 0: no command of this program uses it.
    std::copy_n(payload.begin(), std::min<size_t>(payload.size(), sizeof session.requestData), session.requestData);
}

void BuildMemoryWrite(TokenSession& session, uint8_t index, const uint8_t data[16], bool locked) {
    BuildCommand(session, locked ? Opcode::MemWriteLock : Opcode::MemWrite, index, std::span<const uint8_t>(data, 16));
}

void BuildCounterWrite(TokenSession& session, uint8_t index, uint16_t value) {
    // For example, 0x1234 goes out as 0x34, 0x12; ReplyCounterValue reverses this order.
    const uint8_t payload[2] = {static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>(value >> 8)};
    BuildCommand(session, Opcode::CntWrite, index, payload);
}

void BuildCounterConfig(TokenSession& session, uint8_t index, uint8_t config1, uint8_t config2) {
    const uint8_t payload[2] = {config1, config2};
    BuildCommand(session, Opcode::CntConfig, index, payload);
}

void BuildPasswordWrite(TokenSession& session, uint8_t index, const uint8_t key[16]) {
    BuildCommand(session, Opcode::PassWrite, index, std::span<const uint8_t>(key, 16));
}

void BuildPasswordConfig(TokenSession& session, uint8_t index, uint8_t config1, uint8_t config2) {
    const uint8_t payload[2] = {config1, config2};
    BuildCommand(session, Opcode::PassConfig, index, payload);
}

void BuildCounterEncryptRead(TokenSession& session, uint8_t index, uint8_t password) {
    BuildCommand(session, Opcode::CntEncryptRead, index, {}, password);
}

// Meaningful only after ProtectedExchange has decrypted and accepted the reply, and before the
// next builder or the close clears it.
uint16_t ReplyCounterValue(const TokenSession& session) {
    return static_cast<uint16_t>(session.replyData[0] | (session.replyData[1] << 8));
}

}  // namespace brevon
