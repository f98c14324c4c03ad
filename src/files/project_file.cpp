#include "files/project_file.h"

#include <array>

#include "files/cp1250.h"
#include "platform/platform.h"

namespace brevon {

namespace {

constexpr const char* kOpenErrorText = "Błąd otwarcia pliku.";
constexpr const char* kFormatErrorText = "Błędny formast pliku.";
constexpr const char* kWrongPasswordText = "Błędne hasło.";
constexpr const char* kReadErrorText = "Błąd odczytu pliku.";
constexpr const char* kWriteErrorText = "Błąd zapisu do pliku.";
constexpr const char* kCloseErrorText = "Błąd zamknięcia pliku.";

constexpr uint32_t kMemoryRecordLength = 17;
constexpr uint32_t kPasswordRecordLength = 18;
constexpr uint32_t kCounterRecordLength = 4;

ProjectFileResult Failure(ProjectFileStatus status, std::string message, std::string detail = {},
                          platform::FileFault fault = platform::FileFault::None) {
    return {status, std::move(message), std::move(detail), fault};
}

// The file password as stored: Windows-1250 bytes. Held in a string that is
// wiped when it goes.
class FilePassword {
public:
    explicit FilePassword(std::string_view utf8) {
        std::string bad;
        auto encoded = Utf8ToCp1250(utf8, &bad);
        platform::SecureWipe(bad.data(), bad.size());
        if (encoded) {
            bytes_ = std::move(*encoded);
        } else {
            // The message does not quote the character: it is part of the password.
            refusal_ = "Hasło zawiera znak, którego nie można zapisać w stronie kodowej Windows-1250. "
                       "Użyj innego hasła.";
        }
    }
    ~FilePassword() { platform::SecureWipe(bytes_.data(), bytes_.size()); }
    FilePassword(const FilePassword&) = delete;
    FilePassword& operator=(const FilePassword&) = delete;

    bool ok() const { return refusal_.empty(); }
    const std::string& refusal() const { return refusal_; }
    std::string_view bytes() const { return bytes_; }

private:
    std::string bytes_;
    std::string refusal_;
};

// A record buffer that may hold key material; wiped on every way out.
template <size_t N>
struct RecordBuffer {
    std::array<uint8_t, N> data{};
    ~RecordBuffer() { platform::SecureWipe(data.data(), data.size()); }
};

}  // namespace

ProjectFileResult SaveProjectFile(const Project& project, const std::string& path, std::string_view passwordUtf8,
                                  RandomSource& random, const WriteHook& hook, const platform::RegularFile* held) {
    const FilePassword password(passwordUtf8);
    if (!password.ok()) return Failure(ProjectFileStatus::BadPassword, password.refusal());
    const TokenProperties& props = project.properties;
    // Row numbers and tags are 8 bits wide; a larger table cannot be written faithfully.
    if (const std::string tooLarge = CheckTableSizes(props); !tooLarge.empty())
        return Failure(ProjectFileStatus::TableTooLarge, tooLarge);

    RecordFile file(random);
    if (hook) file.setWriteHook(hook);
    if (held != nullptr) file.useLockedFile(held->fd());
    if (file.Create(path, password.bytes()) != 0)
        return Failure(ProjectFileStatus::OpenError, kOpenErrorText, file.lastError(), file.lastFault());

    auto writeFailed = [&file] {
        return Failure(ProjectFileStatus::WriteError, kWriteErrorText, file.lastError(), file.lastFault());
    };

    for (uint32_t i = 0; i < 8; ++i) {
        uint8_t value[4];
        PutU32BE(value, props[i]);
        if (file.WriteRecord(kTagProperty + i, value, sizeof value) != 0) return writeFailed();
    }
    RecordBuffer<kPasswordRecordLength> record;
    for (uint32_t j = 0; j < props.NVMemorySize; ++j) {
        uint8_t locked = 0;
        project.GetMemRow(static_cast<uint8_t>(j), record.data.data(), locked);
        record.data[16] = locked != 0 ? 1 : 0;
        if (file.WriteRecord(kTagMemory + j, record.data.data(), kMemoryRecordLength) != 0) return writeFailed();
    }
    for (uint32_t k = 0; k < props.PasswordTableSize; ++k) {
        project.GetPassRow(static_cast<uint8_t>(k), record.data.data(), record.data[16], record.data[17]);
        if (file.WriteRecord(kTagPassword + k, record.data.data(), kPasswordRecordLength) != 0) return writeFailed();
    }
    for (uint32_t l = 0; l < props.CounterTableSize; ++l) {
        uint32_t value = 0;
        project.GetCntRow(static_cast<uint8_t>(l), value, record.data[2], record.data[3]);
        record.data[0] = static_cast<uint8_t>(value >> 8);
        record.data[1] = static_cast<uint8_t>(value);
        if (file.WriteRecord(kTagCounter + l, record.data.data(), kCounterRecordLength) != 0) return writeFailed();
    }
    if (file.Close() != 0)
        return Failure(ProjectFileStatus::CloseError, kCloseErrorText, file.lastError(), file.lastFault());
    return {};
}

ProjectFileResult LoadProjectFile(Project& project, const std::string& path, std::string_view passwordUtf8,
                                  RandomSource& random, const platform::RegularFile* locked) {
    const FilePassword password(passwordUtf8);
    if (!password.ok()) return Failure(ProjectFileStatus::BadPassword, password.refusal());

    RecordFile file(random);
    file.setSizeLimit(kMaxProjectFileSize);
    if (locked != nullptr) file.useLockedFile(locked->fd());
    switch (file.Open(path, password.bytes())) {
        case 0: break;
        // A file too large for any project says so; other format errors have no further reason.
        case 2: return Failure(ProjectFileStatus::FormatError, kFormatErrorText, file.lastError(), file.lastFault());
        case 3: return Failure(ProjectFileStatus::WrongPassword, kWrongPasswordText);
        default: return Failure(ProjectFileStatus::OpenError, kOpenErrorText, file.lastError(), file.lastFault());
    }

    // All eight properties are read before any is applied, so a file without
    // one of them leaves the current project whole.
    TokenProperties props;
    for (uint32_t i = 0; i < 8; ++i) {
        uint8_t value[4];
        if (file.ReadRecord(kTagProperty + i, value, sizeof value) != 0)
            return Failure(ProjectFileStatus::ReadError, kReadErrorText);
        props[i] = GetU32BE(value);
    }
    if (const std::string tooLarge = CheckTableSizes(props); !tooLarge.empty())
        return Failure(ProjectFileStatus::TableTooLarge, tooLarge);

    project.properties = props;
    project.RebuildTables();

    RecordBuffer<kPasswordRecordLength> record;
    for (uint32_t j = 0; j < props.NVMemorySize; ++j) {
        if (file.ReadRecord(kTagMemory + j, record.data.data(), kMemoryRecordLength) != 0)
            return Failure(ProjectFileStatus::ReadError, kReadErrorText);
        project.SetMemRow(static_cast<uint8_t>(j), record.data.data(), record.data[16] != 0 ? 1 : 0);
    }
    for (uint32_t k = 0; k < props.PasswordTableSize; ++k) {
        if (file.ReadRecord(kTagPassword + k, record.data.data(), kPasswordRecordLength) != 0)
            return Failure(ProjectFileStatus::ReadError, kReadErrorText);
        project.SetPassRow(static_cast<uint8_t>(k), record.data.data(), record.data[16], record.data[17]);
    }
    for (uint32_t l = 0; l < props.CounterTableSize; ++l) {
        if (file.ReadRecord(kTagCounter + l, record.data.data(), kCounterRecordLength) != 0)
            return Failure(ProjectFileStatus::ReadError, kReadErrorText);
        const auto value = static_cast<uint16_t>(record.data[0] << 8 | record.data[1]);
        project.SetCntRow(static_cast<uint8_t>(l), value, record.data[2], record.data[3]);
    }
    file.Close();  // reading cannot fail to close; the buffer is wiped here
    // The editors show the first rows, which RebuildTables selected.
    if (project.onRowSelectionRefresh) {
        project.onRowSelectionRefresh(Table::Passwords);
        project.onRowSelectionRefresh(Table::Memory);
        project.onRowSelectionRefresh(Table::Counters);
    }
    return {};
}

std::string FileErrorLine(const ProjectFileResult& result) {
    if (result.detail.empty()) return result.message;
    return result.message + " " + result.detail;
}

platform::RegularFile LockProjectFile(const std::string& path, int lockWaitMs) {
    platform::OpenOptions options;
    options.access = platform::FileAccess::ReadWrite;
    options.lock = platform::FileLock::Exclusive;
    options.lockWaitMs = lockWaitMs;
    options.maxSize = kMaxProjectFileSize;
    return platform::OpenRegularFile(path, options);
}

}  // namespace brevon
