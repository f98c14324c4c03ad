#pragma once
#ifndef BREVON_LAYER_USES_LINE
#error "this target's layer may not use line/ (cmake/BrevonLayers.cmake)"
#endif
// The production line's set-up, one step shared by `brevonctl line run` and
// the Seria window: the options as the operator gave them, the per-token data
// file, the plan checked against the project, the records store opened, its
// key unlocked and the batch begun under the project's hash. Every refusal is
// a catalogue text (Polish) that names the option by the caller's own name
// for it: the window's field labels, or brevonctl's option names.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "line/plan.h"
#include "line/records.h"
#include "platform/secure.h"
#include "programming/verify.h"
#include "project/project.h"

namespace brevon::line {

// The options as given; an empty text is an option not given.
struct LineOptions {
    std::string records;
    std::optional<uint32_t> count;  // a number already (spin box, or brevonctl's own parse)
    bool format = false;
    std::string formatPassword;  // a secret: never quoted; empty: the setting's default
    std::string serial;
    std::string data;  // the per-token data file's path
    std::string randomKeys;
    // Format a programmed token already in place at the start (it may be the last run's good one).
    bool formatPresent = false;
    // Program the data file's rows from the first, whatever the records say is done.
    bool dataRestart = false;
    // Make the records store when it is missing; otherwise a missing one is refused (a typo makes no new store).
    bool createRecords = false;
    // Who runs the line (not given: this machine's host name; given, it must be a name) and the
    // shared batch it joins (not given: none).
    std::optional<std::string> station;
    std::optional<std::string> batch;
};

// The options alone (no project needed yet): parsed into `plan`, the data
// file read into `dataText`. A refusal's code is the catalogue entry;
// IsOptionRefusal tells a wrong option (brevonctl: usage, exit 2) from input
// that could not be used (exit 1).
Result ParseLineOptions(const LineOptions& options, const LineFieldNames& names, LinePlan& plan,
                        std::string& dataText);
bool IsOptionRefusal(MessageId code);

// A begun batch, ready for RunLine.
struct LineBatch {
    std::unique_ptr<RecordsStore> store;
    int64_t batch = 0;
    std::string projectHash;
    // Said before the first token (e.g. the project cannot be verified after programming).
    std::vector<std::string> warnings;
};

// Asked only when the plan has random keys; a failure (a file that cannot be
// read) is passed on as it stands. The text is wiped after use.
using RecordsPasswordSource = std::function<ResultOr<platform::SecureString>()>;

// The rest of the set-up against the project to be programmed: the data rows,
// the plan check, the store, the key unlock and the batch. `project` must be
// the very object RunLine programs from, so the hash names what is programmed.
// The store must exist unless `createRecords`. The batch's station is the
// plan's (empty: this machine's name).
Result SetUpLine(const Project& project, LinePlan& plan, const std::string& dataText, const std::string& records,
                 const LineFieldNames& names, const RecordsPasswordSource& recordsPassword, LineBatch& out,
                 bool createRecords = false);

// The batch's `project_hash`: SHA-256 (64 lower-case hex digits) of the
// project's records as a project file holds them decrypted
// (ForEachProjectRecord), so a file loaded by brevonctl and the same project
// in the window, saved or not, give one hash, and no second read of a file
// can put another project's hash on the batch. Fails (LineBatchFailed, the
// reason as its text) only when OpenSSL cannot hash.
ResultOr<std::string> ProjectHash(const Project& project);

// Whether verification after programming can prove anything of substance
// for this project: some counter or sector read, or some password exercised
// through the token's cipher, with the rights the project gives.
bool ProjectVerifiable(const Project& project);
// A verification that completed without differences but proved nothing:
// every password unprovable and every sector and counter unchecked.
bool NothingProven(const VerifyReport& report);

}  // namespace brevon::line
