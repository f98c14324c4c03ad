#include "token/commands.h"

#include <algorithm>

namespace brevon {

namespace {

struct CommandEntry {
    Command command;
    CommandRights rights;
};

// The rights the main window opens its session with, per command. Commands
// that the main window never sends (session, format, programming) carry none.
constexpr CommandEntry kCommands[] = {
    {Command::BRVN_CMD_SESSION_OPEN, {0x00, 0x00}},
    {Command::BRVN_CMD_SESSION_CLOSE, {0x00, 0x00}},
    {Command::BRVN_CMD_FORMAT, {0x00, 0x00}},
    {Command::BRVN_CMD_MEM_READ, {BRVNPC0_MEM_READ, 0x00}},
    {Command::BRVN_CMD_MEM_WRITE, {BRVNPC0_MEM_WRITE, 0x00}},
    {Command::BRVN_CMD_MEM_WRITE_LOCK, {BRVNPC0_MEM_WRITE, 0x00}},
    {Command::BRVN_CMD_ENCRYPT, {BRVNPC0_ENCRYPT, 0x00}},
    {Command::BRVN_CMD_DECRYPT, {BRVNPC0_DECRYPT, 0x00}},
    {Command::BRVN_CMD_CNT_READ, {0x00, BRVNPC1_CNT_READ}},
    {Command::BRVN_CMD_CNT_INC_READ, {0x00, BRVNPC1_CNT_READ}},
    {Command::BRVN_CMD_CNT_DEC_READ, {0x00, BRVNPC1_CNT_READ}},
    {Command::BRVN_CMD_CNT_WRITE, {0x00, BRVNPC1_CNT_WRITE}},
    {Command::BRVN_CMD_CNT_ENCRYPT_READ, {0x00, BRVNPC1_CNT_READ}},
    {Command::BRVN_CMD_CNT_CONFIG, {0x00, BRVNPC1_CNT_CONFIG}},
    {Command::BRVN_CMD_CNT_PREPARE, {0x00, 0x00}},
    {Command::BRVN_CMD_PASS_WRITE, {0x00, 0x00}},
    {Command::BRVN_CMD_PASS_CONFIG, {0x00, 0x00}},
    {Command::BRVN_CMD_PROGRAM_PREPARE, {0x00, 0x00}},
};

}  // namespace

CommandRights RightsFor(Command command) {
    for (const auto& entry : kCommands)
        if (entry.command == command) return entry.rights;
    return {0x00, 0x00};
}

void BuildCommand(TokenSession& session, Command command, uint8_t index, std::span<const uint8_t> payload,
                  uint8_t argument) {
    session.clearBlocks();
    session.requestControl[0] = static_cast<uint8_t>(command);
    session.requestControl[1] = index;
    session.requestControl[2] = argument;
    // Control byte 3 stays 0: no command of this program uses it.
    std::copy_n(payload.begin(), std::min<size_t>(payload.size(), sizeof session.requestData), session.requestData);
}

}  // namespace brevon
