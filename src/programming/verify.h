#pragma once
#ifndef BREVON_LAYER_USES_PROGRAMMING
#error "this target's layer may not use programming/ (cmake/BrevonLayers.cmake)"
#endif
// Checking a connected token against a project without changing it. The
// properties the search reports are compared with the project's; memory
// sectors and counter values are read back through the main window's secure
// session; a password is proven without reading it: the token encrypts (or
// decrypts) a fresh random block with it and the result is compared with our
// AES under the project's key. Only reads and cipher commands are sent, never
// a write, and nothing is read whose reading the project's own usage counters
// would count. Verdicts come from what the token did: a session that opens
// proves no right, a command answered proves one, and a refusal proves a
// right absent only when it says so (0x31); anything else is listed as not
// provable. The counters read first are read again after the other probes
// (and after the first memory read and the first cipher use, so a counter
// that counts them behind the project's back is caught before it is spent).
#include <cstdint>
#include <string>
#include <vector>

#include "common/messages.h"
#include "common/outcome.h"
#include "common/user_interface.h"
#include "project/project.h"
#include "token/library.h"
#include "token/random.h"

namespace brevon {

// One row's finding: a difference, or a property that could not be checked.
struct VerifyDifference {
    Table table;
    uint32_t index;
    std::string what;  // what the token holds against what the project says, in the UI's words
    // One of the token's properties, not a row: `what` names it ("tablica haseł: 9 zamiast 8"),
    // `index` is its number in the library's order (1 NVMemorySize … 7 BitsPerCounter; 0 for all of them).
    bool property = false;
};

struct VerifyReport {
    bool completed = false;  // false: the token could not be checked; outcome says why
    // Why the check could not be completed (the session's or the search's
    // failure, with its statuses); ok when it was.
    Outcome outcome;
    std::vector<VerifyDifference> differences;
    // Every property of a row that was neither proven equal nor found
    // different, by name: what only a write could show (write locks, write and
    // configuration rights, counter configuration), and what the project's own
    // bits keep from being read without changing the token (no read right, a
    // usage counter that a read or a cipher use would count down).
    std::vector<VerifyDifference> unprovable;
    // Something of substance was compared with the project: a sector's
    // contents, a counter's value or a key through the token's cipher.
    // Refusals alone prove nothing: a token that refuses everything refuses
    // what the project forbids too.
    bool checkedSomething = false;
    bool equal() const { return completed && differences.empty(); }
    // What brevonctl's exit code and the GUI's box report as "equal".
    bool confirmed() const { return equal() && checkedSomething; }
};

struct VerifyContext {
    const TokenLibraryTable& library;
    RandomSource& random;
    UserInterface& ui;  // only its processEvents is used: the report carries every message
};

// Finds the one token whose ID matches targetId (lowest byte ignored, as the
// main window's session does; none or two end the check with the session's
// message) and checks it against the project: its properties but the ID, the
// tables through reads, and every password slot, used or not, and the first
// slot beyond the project's table (with a zero key, as an unused slot holds)
// through a session opened with the key the project holds for it and the read
// and cipher requests its rights allow or forbid.
VerifyReport VerifyToken(VerifyContext& ctx, const Project& project, uint32_t targetId);

// The text after "Brevon różni się od projektu: ": every difference, the first
// few by name and the rest counted.
std::string DescribeDifferences(const VerifyReport& report);

inline constexpr const char* kVerifyDifferentPrefix = MessageText(MessageId::VerifyDifferent).data();
inline constexpr const char* kVerifyEqualText = MessageText(MessageId::VerifyEqual).data();

// The whole result as the GUI box and brevonctl show it: the equal text (with
// what could not be proven), "Brevon różni się od projektu: …", the
// nothing-checked text, or the failure message.
std::string VerifyResultText(const VerifyReport& report);

// The unprovable entries as text, rows with the same property named together
// ("sektor 0-15 (blokada zapisu); hasło 0-7 (...)").
std::string DescribeUnprovable(const VerifyReport& report);

}  // namespace brevon
