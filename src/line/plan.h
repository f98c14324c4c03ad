#pragma once
#ifndef BREVON_LAYER_USES_LINE
#error "this target's layer may not use line/ (cmake/BrevonLayers.cmake)"
#endif
// What a production-line run writes into each token besides the project: a
// row of per-token data from a CSV file, a serial number written over some
// bytes of one memory sector, and fresh random keys for chosen passwords.
// Everything is parsed and checked against the project before the first
// token is touched; each check returns a Result whose code is the catalogue
// entry of what is wrong and whose message names the option.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "line/records.h"
#include "project/project.h"

namespace brevon::line {

// How the caller names each option in messages (the texts are Polish
// catalogue entries that start with the option's name).
struct LineFieldNames {
    std::string records;
    std::string count;
    std::string formatPassword;
    std::string serial;
    std::string data;
    std::string randomKeys;
    std::string recordsPassword;
    // Options the window does not have (empty there): the notices that would name them leave them out.
    std::string dataRestart;
    std::string formatPresent;
    // What makes a new store, for the message when a store is missing.
    std::string createRecords;
    // The station's and the shared batch's names (empty where the caller has no such field).
    std::string station;
    std::string batch;
};
// brevonctl's option names.
LineFieldNames OptionFieldNames();
// The Seria window's labels.
LineFieldNames SeriesFieldNames();

// START:SECTOR:OFFSET[:WIDTH]; the serial is big-endian over WIDTH bytes.
struct SerialPlacement {
    uint64_t start = 0;
    uint32_t sector = 0;
    uint32_t offset = 0;
    uint32_t width = 4;
    // Largest serial the width holds (and the records store can keep).
    uint64_t maxValue() const;
};

struct DataRow {
    int line = 0;  // line of the CSV file where the row starts, for messages
    std::string label;
    std::vector<std::pair<uint8_t, std::array<uint8_t, 16>>> memory;
    std::vector<std::pair<uint8_t, uint16_t>> counters;
};

struct LinePlan {
    std::optional<uint32_t> count;  // tokens to make, failed ones included
    bool format = false;
    // A programmed token already in place when the run starts is formatted
    // only when the operator says so (it may be the last run's good token).
    bool formatPresent = false;
    std::array<uint8_t, 5> formatPassword{};
    std::optional<SerialPlacement> serial;
    bool haveData = false;
    std::string dataName;  // the CSV file as given, for the batch's options
    std::string dataHash;  // SHA-256 of its bytes: a rerun with the same file resumes at its first row not done
    bool dataRestart = false;  // program every row again, ok records or not
    // The caller's names of the two options above, for the run's notices (empty: none to offer).
    std::string dataRestartName;
    std::string formatPresentName;
    std::vector<DataRow> rows;
    std::vector<uint8_t> randomKeys;  // password numbers that get a fresh key per token
    // Who runs the line (written into every record) and the batch it joins
    // (empty: a batch of this run alone). Several stations share a batch by name.
    std::string station;
    std::string batchName;

    // How many tokens the run makes at most (count, rows), or nullopt for open-ended.
    std::optional<uint64_t> limit() const;
    // The options as the batch records them (never a password).
    std::string describe() const;
    // The options every station of a shared batch must have alike: what a
    // token gets from them (format, serial placement, random keys). The
    // count and the data file are each station's own.
    std::string batchOptions() const;
};

// Each parser leaves `out` as it was when it refuses.
Result ParseSerialOption(const std::string& text, SerialPlacement& out, const std::string& field = "--serial");
// Ten hex digits (dots, colons and blanks between them allowed); the message never quotes the text.
Result ParseFormatPassword(const std::string& text, std::array<uint8_t, 5>& out,
                           const std::string& field = "--format-password");
std::string FormatPasswordHex(const std::array<uint8_t, 5>& password);
Result ParseKeyList(const std::string& text, std::vector<uint8_t>& out, const std::string& field = "--random-keys");
// Reads the per-token data file: a regular file only (a FIFO or device would
// hang or never end), at most kMaxDataFileSize bytes. Refused with
// LineDataUnreadable (naming `field` and the file) and errno as the number.
inline constexpr uint64_t kMaxDataFileSize = 64u << 20;
Result ReadDataFile(const std::string& path, std::string& text, const std::string& field = "--data");
// The whole CSV: header `label`, `memory[N]` (32 hex digits), `counter[N]`
// (decimal 0-65535); an empty cell keeps the project's value. A UTF-8
// byte-order mark in front is dropped; a label keeps its blanks (RFC 4180)
// and may hold no control character (C0, DEL, C1) nor bidirectional
// formatting character (they would make it read otherwise than it is).
// A refusal's code is the LineCsv… entry; the message says the line.
Result ParseDataCsv(const std::string& text, const TokenProperties& props, std::vector<DataRow>& rows);
// Columns on a terminal: the width of UTF-8 text in character cells (wide
// East Asian characters 2, combining marks 0), and the text cut to `width`
// cells with "…" where it is longer, padded with blanks where shorter.
size_t DisplayWidth(const std::string& text);
std::string FitToWidth(const std::string& text, size_t width);
// The first code point of `text` (valid UTF-8) that a reader of a label or a
// name cannot see but that changes what is shown around it: control
// characters (C0, DEL, C1), bidirectional formatting, zero-width characters
// and line or paragraph separators; 0 when there is none. `bidi` tells the
// direction marks apart (they have their own message).
uint32_t FirstHiddenCharacter(const std::string& text, bool* bidi = nullptr);
// The plan against the project: table ranges, serial width against the tokens to make.
Result CheckPlan(const LinePlan& plan, const TokenProperties& props, const LineFieldNames& names = OptionFieldNames());

// One token's project: the base with the row, the serial and the keys written in.
void ApplyTokenVariations(Project& work, const DataRow* row, const SerialPlacement* placement, std::optional<uint64_t> serial,
                          const std::vector<TokenKey>& keys);

}  // namespace brevon::line
