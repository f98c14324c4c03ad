#include "line/plan.h"

#include "line/file_reason.h"

#include <algorithm>
#include <functional>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <set>

#include "common/messages.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/text_codec.h"

namespace brevon::line {

namespace {

// Whole text as a decimal number no larger than max; out is left alone otherwise.
bool ParseDecimal(const std::string& text, uint64_t max, uint64_t& out) {
    const auto v = ParseUnsigned(text, max);
    if (v) out = *v;
    return v.has_value();
}

// Keeps empty parts: "1::4" gives "1", "" and "4", and empty text gives one empty part, so the
// result has at least one entry. For the last part end is npos, and substr cuts the oversized
// count to the rest of the text.
std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t begin = 0;
    for (;;) {
        const size_t end = text.find(separator, begin);
        parts.push_back(text.substr(begin, end - begin));
        if (end == std::string::npos) return parts;
        begin = end + 1;
    }
}

// The code point at s[i] (valid UTF-8 assumed) and its length in bytes.
uint32_t DecodeAt(const std::string& s, size_t i, size_t& length) {
    const auto c = static_cast<uint8_t>(s[i]);
    size_t n = 0;
    uint32_t cp = c;
    // The lead byte tells how many continuation bytes follow and supplies the top bits; each
    // continuation byte adds six more. For E2 80 A6 the lead leaves 2, then 80 makes it 0x80, then
    // A6 makes it 0x2026.
    if (c >= 0xF0) n = 3, cp = c & 0x07u;
    else if (c >= 0xE0) n = 2, cp = c & 0x0Fu;
    else if (c >= 0xC0) n = 1, cp = c & 0x1Fu;
    for (size_t k = 1; k <= n && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3Fu);
    // Cut to what is left of the string, and at least 1 while i lies inside it, so loops that
    // advance by this length come to an end even on a character cut short.
    length = std::min(n + 1, s.size() - i);
    return cp;
}

// U+202A to U+202E are the embeddings and overrides, U+2066 to U+2069 the isolates, and the three
// single values are direction marks.
bool BidiFormatting(uint32_t cp) {
    return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
           (cp >= 0x2066 && cp <= 0x2069);
}

// Shown as nothing, yet splitting, joining or breaking the text around it.
bool InvisibleOrSeparator(uint32_t cp) {
    return cp == 0x200B || cp == 0x2060 || cp == 0xFEFF || cp == 0x2028 || cp == 0x2029 || cp == 0x180E;
}

// Works from fixed ranges and not from the terminal or the locale, so the same text has the same
// width on every station. Whatever lies outside the zero and double ranges counts as one cell,
// control characters other than NUL included.
size_t CellWidth(uint32_t cp) {
    if (cp == 0 || (cp >= 0x0300 && cp <= 0x036F) || (cp >= 0x1AB0 && cp <= 0x1AFF) || (cp >= 0x1DC0 && cp <= 0x1DFF) ||
        (cp >= 0x20D0 && cp <= 0x20FF) || (cp >= 0xFE20 && cp <= 0xFE2F) || cp == 0x200B || cp == 0x200D)
        return 0;
    if ((cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF && cp != 0x303F) ||
        (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xFE30 && cp <= 0xFE4F) ||
        (cp >= 0xFF00 && cp <= 0xFF60) || (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F300 && cp <= 0x1F64F) ||
        (cp >= 0x1F900 && cp <= 0x1F9FF) || (cp >= 0x20000 && cp <= 0x3FFFD))
        return 2;
    return 1;
}

// RFC 4180 records: fields split at commas, quoted fields may hold commas,
// doubled quotes and line breaks. Each record keeps the line it starts on.
struct CsvRecord {
    int line;
    std::vector<std::string> fields;
};

// A refusal of the CSV at a line: the entry of what is wrong as the code, the line in front of its text.
template <class... Args>
Result AtLine(int line, FormatId<std::type_identity_t<Args>...> what, Args... args) {
    return Result::Fail(what.id(),
                        FormatMessage(MessageId::LineDataAtLine, line, FormatMessage(what, args...).c_str()));
}

// Each record is handed to `each` as soon as it is read, so a large file is
// never held a second time as records.
Result SplitCsv(std::string_view text, const std::function<Result(CsvRecord&)>& each) {
    int line = 1;
    size_t i = 0;
    CsvRecord record{line, {}};
    while (i < text.size()) {
        record.line = line;
        record.fields.clear();
        std::string field;
        bool quoted = false;
        bool wasQuoted = false;
        bool endOfRecord = false;
        while (i < text.size() && !endOfRecord) {
            const char c = text[i++];
            if (quoted) {
                if (c == '"') {
                    if (i < text.size() && text[i] == '"') {
                        field.push_back('"');
                        ++i;
                    } else {
                        quoted = false;
                    }
                } else {
                    if (c == '\n') ++line;
                    field.push_back(c);
                }
                continue;
            }
            if (c == '"') {
                if (!Trim(field).empty() || wasQuoted) return AtLine(line, MessageId::LineCsvQuoteInField);
                field.clear();  // blanks before an opening quote are not part of the field
                quoted = wasQuoted = true;
            } else if (c == ',') {
                record.fields.push_back(field);
                field.clear();
                wasQuoted = false;
            } else if (c == '\n' || c == '\r') {
                if (c == '\r' && i < text.size() && text[i] == '\n') ++i;
                ++line;
                endOfRecord = true;
            } else {
                if (wasQuoted && c != ' ' && c != '\t')
                    return AtLine(line, MessageId::LineCsvTextAfterQuote);
                if (!wasQuoted) field.push_back(c);
            }
        }
        if (quoted) return AtLine(record.line, MessageId::LineCsvQuoteNotClosed);
        record.fields.push_back(field);
        const bool blank = record.fields.size() == 1 && record.fields[0].empty() && !wasQuoted;
        if (!blank) {
            if (Result r = each(record); !r) return r;
        }
    }
    return {};
}

enum class ColumnKind { Label, Memory, Counter };
struct Column {
    ColumnKind kind;
    uint32_t index;
};

// "memory[3]" -> 3
bool IndexedName(const std::string& name, const std::string& prefix, uint32_t& index) {
    // The shortest accepted name is the prefix plus three characters: two brackets and one digit.
    // For memory[3] the prefix is 6 long, so the number starts at 7 and has 9 - 6 - 2 = 1
    // character.
    if (name.size() < prefix.size() + 3 || name.compare(0, prefix.size() + 1, prefix + "[") != 0 || name.back() != ']')
        return false;
    uint64_t v = 0;
    if (!ParseDecimal(name.substr(prefix.size() + 1, name.size() - prefix.size() - 2), 0xFFFFFFFFu, v)) return false;
    index = static_cast<uint32_t>(v);
    return true;
}

}  // namespace

LineFieldNames OptionFieldNames() {
    return {"--records", "--count", "--format-password", "--serial", "--data", "--random-keys", "--records-password-file",
            "--data-restart", "--format-present", "'brevonctl line init' lub --create-records", "--station", "--batch"};
}

LineFieldNames SeriesFieldNames() {
    const auto name = [](MessageId id) { return std::string(MessageText(id)); };
    return {name(MessageId::SeriesFieldRecords),        name(MessageId::SeriesFieldCount),
            name(MessageId::SeriesFieldFormatPassword), name(MessageId::SeriesFieldSerial),
            name(MessageId::SeriesFieldData),           name(MessageId::SeriesFieldRandomKeys),
            name(MessageId::SeriesFieldRecordsPassword), {}, {},  // neither option is in the window
            name(MessageId::SeriesNewRecordsButton),    name(MessageId::SeriesFieldStation),
            name(MessageId::SeriesFieldBatch)};
}

uint64_t SerialPlacement::maxValue() const {
    // The records store keeps serials as signed 64-bit numbers.
    if (width >= 8) return static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    // Width 1 gives 255 and width 4 gives 4294967295. The shift stays below 64 bits because widths
    // from 8 up have returned already.
    return (uint64_t{1} << (8 * width)) - 1;
}

// The smaller of the two bounds: count 10 with 7 rows gives 7, count 5 with 7 rows gives 5. A data
// file without rows gives 0, which is not the same as the empty result of an open-ended run.
std::optional<uint64_t> LinePlan::limit() const {
    std::optional<uint64_t> n;
    if (count) n = *count;
    if (haveData && (!n || rows.size() < *n)) n = rows.size();
    return n;
}

std::string LinePlan::batchOptions() const {
    std::string s = std::string("format=") + (format ? "yes" : "no");
    if (serial)
        s += " serial=" + std::to_string(serial->start) + ":" + std::to_string(serial->sector) + ":" +
             std::to_string(serial->offset) + ":" + std::to_string(serial->width);
    if (!randomKeys.empty()) {
        std::string list;
        for (uint8_t k : randomKeys) list += (list.empty() ? "" : ",") + std::to_string(k);
        s += " random-keys=" + list;
    }
    return s;
}

// Parts come in a fixed order and unset options are left out, except format, which is spelled out
// either way. A plan with a count and a serial reads "count=5 format=no serial=100:2:0:4".
std::string LinePlan::describe() const {
    std::string s;
    const auto add = [&](const std::string& part) { s += (s.empty() ? "" : " ") + part; };
    if (count) add("count=" + std::to_string(*count));
    add(std::string("format=") + (format ? "yes" : "no"));
    if (formatPresent) add("format-present");
    if (serial)
        add("serial=" + std::to_string(serial->start) + ":" + std::to_string(serial->sector) + ":" +
            std::to_string(serial->offset) + ":" + std::to_string(serial->width));
    if (haveData) add("data=" + dataName + " (" + std::to_string(rows.size()) + " rows)");
    if (haveData && dataRestart) add("data-restart");
    if (!randomKeys.empty()) {
        std::string list;
        for (uint8_t k : randomKeys) list += (list.empty() ? "" : ",") + std::to_string(k);
        add("random-keys=" + list);
    }
    return s;
}

Result ParseSerialOption(const std::string& text, SerialPlacement& out, const std::string& field) {
    const auto parts = Split(text, ':');
    const char* f = field.c_str();
    if (parts.size() < 3 || parts.size() > 4) return Result::FailMessage(MessageId::LineSerialSyntax, f);
    SerialPlacement placement;
    uint64_t v = 0;
    if (parts.size() == 4) {
        if (!ParseDecimal(parts[3], 8, v) || v == 0)
            return Result::FailMessage(MessageId::LineSerialWidth, f, parts[3].c_str());
        placement.width = static_cast<uint32_t>(v);
    }
    if (!ParseDecimal(parts[0], placement.maxValue(), placement.start))
        return Result::FailMessage(MessageId::LineSerialStart, f, parts[0].c_str(), unsigned{placement.width},
                                   static_cast<unsigned long long>(placement.maxValue()));
    if (!ParseDecimal(parts[1], kMaxTableEntries, v))
        return Result::FailMessage(MessageId::LineSerialSector, f, parts[1].c_str());
    placement.sector = static_cast<uint32_t>(v);
    if (!ParseDecimal(parts[2], 15, v)) return Result::FailMessage(MessageId::LineSerialOffset, f, parts[2].c_str());
    placement.offset = static_cast<uint32_t>(v);
    if (placement.offset + placement.width > 16)
        return Result::FailMessage(MessageId::LineSerialPastSector, f, unsigned{placement.width},
                                   unsigned{placement.offset});
    out = placement;
    return {};
}

Result ParseFormatPassword(const std::string& text, std::array<uint8_t, 5>& out, const std::string& field) {
    std::array<uint8_t, 5> bytes{};
    if (!HexDecode(text, bytes, ".: ")) return Result::FailMessage(MessageId::LineFormatPasswordSyntax, field.c_str());
    out = bytes;
    return {};
}

std::string FormatPasswordHex(const std::array<uint8_t, 5>& password) {
    return HexEncode(password);
}

Result ParseKeyList(const std::string& text, std::vector<uint8_t>& out, const std::string& field) {
    std::vector<uint8_t> list;
    for (const std::string& part : Split(text, ',')) {
        uint64_t v = 0;
        if (!ParseDecimal(Trim(part), kMaxTableEntries - 1, v))
            return Result::FailMessage(MessageId::LineKeyNotNumber, field.c_str(), part.c_str());
        if (std::find(list.begin(), list.end(), static_cast<uint8_t>(v)) != list.end())
            return Result::FailMessage(MessageId::LineKeyTwice, field.c_str(), static_cast<unsigned>(v));
        list.push_back(static_cast<uint8_t>(v));
    }
    out = list;
    return {};
}

namespace {

// The header row: each name a known column, once, within the token's tables.
Result TakeHeader(std::vector<std::string>& header, const TokenProperties& props, std::vector<Column>& columns) {
    std::set<std::string> seen;
    for (std::string& name : header) {
        name = Trim(name);
        uint32_t index = 0;
        if (!seen.insert(name).second) return AtLine(1, MessageId::LineCsvColumnTwice, name.c_str());
        if (name == "label") {
            columns.push_back({ColumnKind::Label, 0});
        } else if (IndexedName(name, "memory", index)) {
            if (index >= props.NVMemorySize)
                return AtLine(1, MessageId::LineCsvSectorColumn, name.c_str(),
                              static_cast<long long>(props.NVMemorySize) - 1);
            columns.push_back({ColumnKind::Memory, index});
        } else if (IndexedName(name, "counter", index)) {
            if (index >= props.CounterTableSize)
                return AtLine(1, MessageId::LineCsvCounterColumn, name.c_str(),
                              static_cast<long long>(props.CounterTableSize) - 1);
            columns.push_back({ColumnKind::Counter, index});
        } else {
            return AtLine(1, MessageId::LineCsvUnknownColumn, name.c_str());
        }
    }
    return {};
}

// A label is printed and shown: no control, direction or invisible character, at most 256 bytes.
Result CheckLabel(const std::string& cell, int line) {
    if (bool bidi = false; const uint32_t cp = FirstHiddenCharacter(cell, &bidi)) {
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return AtLine(line, MessageId::LineCsvLabelControl);
        char code[16];
        std::snprintf(code, sizeof code, "U+%04X", cp);
        if (bidi) return AtLine(line, MessageId::LineCsvLabelBidi, code);
        return AtLine(line, MessageId::LineCsvLabelInvisible, code);
    }
    if (cell.size() > 256) return AtLine(line, MessageId::LineCsvLabelLong);
    return {};
}

// One cell into the row; an empty memory or counter cell leaves that entry as the project has it.
Result TakeCell(const Column& column, const std::string& name, const std::string& raw, int line, DataRow& row) {
    const std::string cell = column.kind == ColumnKind::Label ? raw : Trim(raw);
    switch (column.kind) {
        case ColumnKind::Label:
            if (Result r = CheckLabel(cell, line); !r) return r;
            row.label = cell;
            break;
        case ColumnKind::Memory: {
            if (cell.empty()) break;
            std::array<uint8_t, 16> data{};
            if (!HexDecode(cell, data)) return AtLine(line, MessageId::LineCsvNotHex, name.c_str(), cell.c_str());
            row.memory.emplace_back(static_cast<uint8_t>(column.index), data);
            break;
        }
        case ColumnKind::Counter: {
            if (cell.empty()) break;
            uint64_t v = 0;
            if (!ParseDecimal(cell, 0xFFFF, v))
                return AtLine(line, MessageId::LineCsvNotCounter, name.c_str(), cell.c_str());
            row.counters.emplace_back(static_cast<uint8_t>(column.index), static_cast<uint16_t>(v));
            break;
        }
    }
    return {};
}

Result TakeRow(const CsvRecord& rec, const std::vector<Column>& columns, const std::vector<std::string>& header,
               std::vector<DataRow>& out) {
    if (rec.fields.size() != columns.size())
        return AtLine(rec.line, MessageId::LineCsvFieldCount, static_cast<unsigned>(rec.fields.size()),
                      static_cast<unsigned>(columns.size()));
    DataRow row;
    row.line = rec.line;
    for (size_t c = 0; c < columns.size(); ++c)
        if (Result r = TakeCell(columns[c], header[c], rec.fields[c], rec.line, row); !r) return r;
    out.push_back(std::move(row));
    return {};
}

}  // namespace

Result ParseDataCsv(const std::string& fileText, const TokenProperties& props, std::vector<DataRow>& rows) {
    // Spreadsheets write a byte-order mark in front; it is no part of the header.
    const std::string_view bom = "\xEF\xBB\xBF";
    std::string_view text = fileText;
    if (text.substr(0, bom.size()) == bom) text.remove_prefix(bom.size());
    if (!IsUtf8(text)) return Result::FailMessage(MessageId::LineCsvNotUtf8);
    std::vector<Column> columns;
    std::vector<std::string> header;
    std::vector<DataRow> out;
    out.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')));  // no doubling on the way
    bool haveHeader = false;
    const auto each = [&](CsvRecord& rec) -> Result {
        if (haveHeader) return TakeRow(rec, columns, header, out);
        haveHeader = true;
        header = rec.fields;
        return TakeHeader(header, props, columns);
    };
    if (Result split = SplitCsv(text, each); !split) return split;
    if (!haveHeader) return Result::FailMessage(MessageId::LineCsvNoHeader);
    if (out.empty()) return Result::FailMessage(MessageId::LineCsvNoRows);
    rows = std::move(out);
    return {};
}

size_t DisplayWidth(const std::string& text) {
    size_t width = 0;
    for (size_t i = 0, n = 0; i < text.size(); i += n) width += CellWidth(DecodeAt(text, i, n));
    return width;
}

uint32_t FirstHiddenCharacter(const std::string& text, bool* bidi) {
    for (size_t i = 0, n = 0; i < text.size(); i += n) {
        const uint32_t cp = DecodeAt(text, i, n);
        const bool direction = BidiFormatting(cp);
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || direction || InvisibleOrSeparator(cp)) {
            if (bidi != nullptr) *bidi = direction;
            return cp;
        }
    }
    return 0;
}

std::string FitToWidth(const std::string& text, size_t width) {
    const size_t full = DisplayWidth(text);
    if (full <= width) return text + std::string(width - full, ' ');
    // Whole characters up to width - 1 cells, then the ellipsis.
    std::string out;
    size_t used = 0;
    for (size_t i = 0, n = 0; i < text.size(); i += n) {
        const uint32_t cp = DecodeAt(text, i, n);
        const size_t w = CellWidth(cp);
        // Keeps one cell free for the ellipsis. For three double-width characters at width 4, the
        // first takes 2 cells and the second would need 2 + 2 + 1 = 5, so the result is one
        // character, the ellipsis and one blank.
        if (used + w + 1 > width) break;
        out.append(text, i, n);
        used += w;
    }
    // At width 0 the expression width - used - 1 would wrap around. At larger widths used is at
    // most width - 1, so the subtraction holds.
    if (width == 0) return out;
    return out + "\u2026" + std::string(width - used - 1, ' ');
}

Result CheckPlan(const LinePlan& plan, const TokenProperties& props, const LineFieldNames& names) {
    if (Result sizes = CheckTableSizes(props); !sizes) return sizes;
    if (plan.count && *plan.count == 0) return Result::FailMessage(MessageId::LineCountZero, names.count.c_str());
    if (plan.serial) {
        const SerialPlacement& s = *plan.serial;
        if (s.sector >= props.NVMemorySize)
            return Result::FailMessage(MessageId::LineSerialSectorOutside, names.serial.c_str(), unsigned{s.sector},
                                       unsigned{props.NVMemorySize});
        if (const auto n = plan.limit(); n && *n > 0 && s.maxValue() - s.start < *n - 1)
            return Result::FailMessage(MessageId::LineSerialsDoNotFit, names.serial.c_str(),
                                       static_cast<unsigned long long>(*n), static_cast<unsigned long long>(s.start),
                                       unsigned{s.width}, static_cast<unsigned long long>(s.maxValue()));
    }
    for (uint8_t k : plan.randomKeys) {
        if (k >= props.PasswordTableSize)
            return Result::FailMessage(MessageId::LineKeyOutside, names.randomKeys.c_str(), unsigned{k},
                                       unsigned{props.PasswordTableSize});
    }
    return {};
}

// The order matters: the row goes in first and the serial after it, so where both touch one sector
// the serial's bytes win and the row's other bytes stay. A null row or placement, or an empty
// serial, skips its part.
void ApplyTokenVariations(Project& work, const DataRow* row, const SerialPlacement* placement, std::optional<uint64_t> serial,
                          const std::vector<TokenKey>& keys) {
    uint8_t data[16];
    uint8_t locked = 0;
    if (row != nullptr) {
        for (const auto& [sector, bytes] : row->memory) {
            // Read to carry the row's locked value over into SetMemRow; the bytes fetched with it
            // are replaced.
            work.GetMemRow(sector, data, locked);
            work.SetMemRow(sector, bytes.data(), locked);
        }
        for (const auto& [counter, value] : row->counters) {
            uint32_t old = 0;
            uint8_t c1 = 0, c2 = 0;
            work.GetCntRow(counter, old, c1, c2);
            work.SetCntRow(counter, value, c1, c2);
        }
    }
    if (placement != nullptr && serial) {
        const auto sector = static_cast<uint8_t>(placement->sector);
        work.GetMemRow(sector, data, locked);
        uint64_t v = *serial;
        // Fills from the last byte down, which gives big-endian order: serial 258 with offset 12
        // and width 4 puts 00 00 01 02 into bytes 12 to 15.
        for (uint32_t k = placement->width; k-- > 0;) {
            data[placement->offset + k] = static_cast<uint8_t>(v);
            v >>= 8;
        }
        work.SetMemRow(sector, data, locked);
    }
    for (const TokenKey& k : keys) {
        uint8_t key[16];
        uint8_t c1 = 0, c2 = 0;
        work.GetPassRow(k.password, key, c1, c2);  // for the configuration bytes only
        // Nothing here needs the key bytes, so they are wiped instead of staying on the stack.
        platform::SecureWipe(key, sizeof key);
        work.SetPassRow(k.password, k.key.data(), c1, c2);
    }
}

Result ReadDataFile(const std::string& path, std::string& text, const std::string& field) {
    const Result read = platform::ReadRegularFile(path, kMaxDataFileSize, text);
    if (read) return {};
    return Result::Fail(
        MessageId::LineDataUnreadable,
        FormatMessage(MessageId::LineDataUnreadable, field.c_str(), path.c_str(), FileReason(read, path).c_str()),
        std::string(), read.source(), read.number());
}

}  // namespace brevon::line
