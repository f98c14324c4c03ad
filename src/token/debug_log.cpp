#include "token/debug_log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frame/protocol.h"

namespace brevon {

namespace {

bool FromEnvironment() {
    const char* value = std::getenv("BREVON_DEBUG");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

// The environment is read once, on first use. EnableDebugLog also passes through here before
// assigning, so its choice replaces the variable's.
bool& Enabled() {
    static bool enabled = FromEnvironment();
    return enabled;
}

}  // namespace

void EnableDebugLog(bool on) { Enabled() = on; }

void LogNote(const std::string& text) {
    if (!Enabled()) return;
    std::fprintf(stderr, "brevon-debug: %s\n", text.c_str());
}

void LogLibraryCall(const char* function, uint32_t status, std::optional<uint8_t> position) {
    if (!Enabled()) return;
    if (position)
        std::fprintf(stderr, "brevon-debug: %s position=%u status=0x%04X\n", function, *position, status);
    else
        std::fprintf(stderr, "brevon-debug: %s status=0x%04X\n", function, status);
}

void LogLibraryBindFailure(const char* library, const char* reason) {
    if (!Enabled()) return;
    std::fprintf(stderr, "brevon-debug: bind %s failed: %s\n", library, reason);
}

void LogTalk(uint8_t opcode, uint8_t index, uint32_t status, std::optional<uint8_t> replyStatus) {
    if (!Enabled()) return;
    // Declared outside the branch because name may point into it until the line is printed.
    char op[16];
    const char* name = OpcodeName(opcode);
    if (name == nullptr) {
        std::snprintf(op, sizeof op, "op=0x%02X", opcode);
        name = op;
    }
    if (replyStatus)
        std::fprintf(stderr, "brevon-debug: BRVN_Talk %s index=%u status=0x%04X reply=0x%02X\n", name, index, status,
                     *replyStatus);
    else
        std::fprintf(stderr, "brevon-debug: BRVN_Talk %s index=%u status=0x%04X\n", name, index, status);
}

}  // namespace brevon
