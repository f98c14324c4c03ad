#pragma once
#ifndef BREVON_LAYER_USES_FRAME
#error "this target's layer may not use frame/ (cmake/BrevonLayers.cmake)"
#endif
// The numbers both sides of the token protocol agree on: library statuses,
// reply status bytes, opcodes and configuration bits. The program, the
// simulator and the tests all take them from here.
#include <cstdint>

namespace brevon {

// --- library statuses (what every entry point returns) ----------------------

inline constexpr uint32_t kStatusOk = 0;
inline constexpr uint32_t kStatusTooMany = 0x400;
inline constexpr uint32_t kStatusHardware = 0x500;
inline constexpr uint32_t kStatusNotConnected = 0x600;
inline constexpr uint32_t kStatusAccess = 0x700;
inline constexpr uint32_t kStatusBusy = 0x800;
inline constexpr uint32_t kStatusBadArgument = 0x900;
// Ours, not the library's: no library could be bound.
inline constexpr uint32_t kStatusNotBound = 0xFF00;

// The library's own failures carry a class in bits 8-15; below that are the
// token's status codes. 0 here: the status is the token's (or success).
constexpr uint32_t StatusClass(uint32_t status) { return status & ~0xFFu; }

// --- reply status bytes (reply control byte 0) -------------------------------

inline constexpr uint8_t kReplyOk = 0x00;
inline constexpr uint8_t kReplyFrameRejected = 0x11;  // open or format frame with a damaged check field
inline constexpr uint8_t kReplyDamaged = 0x13;
inline constexpr uint8_t kReplyUnknownCommand = 0x21;
inline constexpr uint8_t kReplyOutOfRange = 0x22;
inline constexpr uint8_t kReplyCannotLock = 0x23;
inline constexpr uint8_t kReplyWrongPassword = 0x31;  // the session's password lacks the right
inline constexpr uint8_t kReplyNotAllowed = 0x32;
inline constexpr uint8_t kReplyExhausted = 0x33;  // a usage counter stopped at zero

// --- opcodes (request control byte 0) ----------------------------------------

enum class Opcode : uint8_t {
    SessionOpen = 0x01,
    SessionClose = 0x02,
    Format = 0x0F,
    MemRead = 0x11,
    MemWrite = 0x12,
    MemWriteLock = 0x13,
    Encrypt = 0x21,
    Decrypt = 0x22,
    CntRead = 0x31,
    CntIncRead = 0x32,
    CntDecRead = 0x33,
    CntWrite = 0x34,
    CntEncryptRead = 0x35,
    CntConfig = 0x36,
    CntPrepare = 0x37,
    PassWrite = 0x41,
    PassConfig = 0x42,
    ProgramPrepare = 0x43,
};

constexpr uint8_t OpcodeByte(Opcode op) { return static_cast<uint8_t>(op); }

// The opcode's name for the debug log; null for a byte that is no opcode.
constexpr const char* OpcodeName(uint8_t op) {
    switch (static_cast<Opcode>(op)) {
    case Opcode::SessionOpen: return "SessionOpen";
    case Opcode::SessionClose: return "SessionClose";
    case Opcode::Format: return "Format";
    case Opcode::MemRead: return "MemRead";
    case Opcode::MemWrite: return "MemWrite";
    case Opcode::MemWriteLock: return "MemWriteLock";
    case Opcode::Encrypt: return "Encrypt";
    case Opcode::Decrypt: return "Decrypt";
    case Opcode::CntRead: return "CntRead";
    case Opcode::CntIncRead: return "CntIncRead";
    case Opcode::CntDecRead: return "CntDecRead";
    case Opcode::CntWrite: return "CntWrite";
    case Opcode::CntEncryptRead: return "CntEncryptRead";
    case Opcode::CntConfig: return "CntConfig";
    case Opcode::CntPrepare: return "CntPrepare";
    case Opcode::PassWrite: return "PassWrite";
    case Opcode::PassConfig: return "PassConfig";
    case Opcode::ProgramPrepare: return "ProgramPrepare";
    }
    return nullptr;
}

// --- time-outs the library is called with ------------------------------------

inline constexpr uint32_t kTalkTimeout = 10;
inline constexpr uint32_t kFindTimeout = 10;
// The format request: the token may need a dozen seconds.
inline constexpr uint32_t kFormatTimeout = 200;

// --- configuration bits ------------------------------------------------------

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

}  // namespace brevon
