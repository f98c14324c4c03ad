#pragma once
// The token command set: opcodes, the rights masks the main window opens a
// session with, and one builder that fills a frame for any command.
#include <cstdint>
#include <span>

#include "token/session.h"

namespace brevon {

enum class Command : uint8_t {
    BRVN_CMD_SESSION_OPEN = 0x01,
    BRVN_CMD_SESSION_CLOSE = 0x02,
    BRVN_CMD_FORMAT = 0x0F,
    BRVN_CMD_MEM_READ = 0x11,
    BRVN_CMD_MEM_WRITE = 0x12,
    BRVN_CMD_MEM_WRITE_LOCK = 0x13,
    BRVN_CMD_ENCRYPT = 0x21,
    BRVN_CMD_DECRYPT = 0x22,
    BRVN_CMD_CNT_READ = 0x31,
    BRVN_CMD_CNT_INC_READ = 0x32,
    BRVN_CMD_CNT_DEC_READ = 0x33,
    BRVN_CMD_CNT_WRITE = 0x34,
    BRVN_CMD_CNT_ENCRYPT_READ = 0x35,
    BRVN_CMD_CNT_CONFIG = 0x36,
    BRVN_CMD_CNT_PREPARE = 0x37,
    BRVN_CMD_PASS_WRITE = 0x41,
    BRVN_CMD_PASS_CONFIG = 0x42,
    BRVN_CMD_PROGRAM_PREPARE = 0x43,
};

// Password configuration bits (first byte BRVNPC0_, second BRVNPC1_).
enum : uint8_t {
    BRVNPC0_TOKEN = 0x01, BRVNPC0_PASS_WRITE = 0x02, BRVNPC0_PASS_CONFIG = 0x04, BRVNPC0_MEM_READ = 0x08,
    BRVNPC0_MEM_WRITE = 0x10, BRVNPC0_ENCRYPT = 0x20, BRVNPC0_DECRYPT = 0x40, BRVNPC0_DEC_WRITE = 0x80,
    BRVNPC1_CNT_READ = 0x01, BRVNPC1_CNT_WRITE = 0x02, BRVNPC1_CNT_CONFIG = 0x04, BRVNPC1_ENCRYPT_PASS = 0x08,
    BRVNPC1_DECRYPT_PASS = 0x10, BRVNPC1_CNT_ENCRYPT_PASS = 0x20, BRVNPC1_WRITE_ENABLED = 0x40,
    BRVNPC1_CONFIG_ENABLED = 0x80,
};
// Counter configuration bits.
enum : uint8_t {
    BRVNCC0_WRITE = 0x01, BRVNCC0_READ = 0x02, BRVNCC0_INC_READ = 0x04, BRVNCC0_DEC_READ = 0x08,
    BRVNCC0_INC_ENCRYPT_READ = 0x10, BRVNCC0_STOP_AT_ZERO = 0x20, BRVNCC0_NVMEM_READ = 0x40,
    BRVNCC0_NVMEM_WRITE = 0x80,
    BRVNCC1_PASS = 0x01, BRVNCC1_NVMEM_DECRYPT_WRITE = 0x02, BRVNCC1_CONFIG_ENABLED = 0x80,
};

struct CommandRights {
    uint8_t mask1;
    uint8_t mask2;
};

// Rights the main window opens a session with for a command (zero masks for
// the commands that are sent only by programming or outside a session).
CommandRights RightsFor(Command command);

// Zeroes all four blocks, then writes opcode, index, argument byte and payload
// (at most 16 bytes) into the session's request blocks.
void BuildCommand(TokenSession& session, Command command, uint8_t index, std::span<const uint8_t> payload = {},
                  uint8_t argument = 0);

}  // namespace brevon
