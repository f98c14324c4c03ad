#pragma once
// Checking a connected token against a project without changing it. Memory
// sectors and counter values are read back through the main window's secure
// session; a password is proven without reading it: the token encrypts (or
// decrypts) a fresh random block with it and the result is compared with our
// AES under the project's key. Only reads and cipher commands are sent, never
// a write, and nothing is read whose reading the project's own usage counters
// would count.
#include <cstdint>
#include <string>
#include <vector>

#include "common/messages.h"
#include "common/user_interface.h"
#include "project/project.h"
#include "token/library.h"
#include "token/random.h"

namespace brevon {

struct VerifyDifference {
    Table table;
    uint32_t index;
    std::string what;  // what the token holds against what the project says, in the UI's words
};

struct VerifyReport {
    bool completed = false;  // false: the token could not be checked; message says why
    std::string message;     // the failure message when !completed
    std::vector<VerifyDifference> differences;
    std::vector<uint32_t> unprovable;  // password numbers no allowed session can exercise
    // Sectors and counters the project's own bits keep from being read without
    // changing the token (no read right, or a usage counter that a read would
    // count down); `what` says why. They are neither equal nor different.
    std::vector<VerifyDifference> unchecked;
    bool equal() const { return completed && differences.empty(); }
};

struct VerifyContext {
    const TokenLibraryTable& library;
    RandomSource& random;
    UserInterface& ui;  // only its processEvents is used: the report carries every message
    std::string caption;
};

// Finds the one token whose ID matches targetId (lowest byte ignored, as the
// main window's session does) and checks it against the project.
VerifyReport VerifyToken(VerifyContext& ctx, const Project& project, uint32_t targetId);

// The text after "Brevon różni się od projektu: ": every difference, the first
// few by name and the rest counted.
std::string DescribeDifferences(const VerifyReport& report);

inline constexpr const char* kVerifyDifferentPrefix = MessageText(MessageId::VerifyDifferent).data();
inline constexpr const char* kVerifyEqualText = MessageText(MessageId::VerifyEqual).data();

// The whole result as the GUI box and brevonctl show it: the equal text (with
// what could not be proven), "Brevon różni się od projektu: …", or the
// failure message.
std::string VerifyResultText(const VerifyReport& report);

}  // namespace brevon
