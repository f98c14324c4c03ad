/*
 * Moves a project between its in-memory tables and an encrypted record file. Saving walks the
 * project once and hands each record to a sink that writes it, while loading fetches records by
 * tag, so their order in the file does not matter to it. Both directions convert the password and
 * check the table sizes before the project or the target is changed. A caller may lock the file
 * first and pass that handle to both, so load and save work under one lock.
 */
#include "files/project_file.h"

#include <array>

#include "files/cp1250.h"
#include "platform/platform.h"
#include "platform/secure.h"

namespace brevon {

namespace {

// Sixteen data bytes, then the lock flag at index 16.
constexpr uint32_t kMemoryRecordLength = 17;
// Sixteen data bytes, then two single-byte fields at indexes 16 and 17.
constexpr uint32_t kPasswordRecordLength = 18;
// A 16-bit value, high byte first, then two single-byte fields.
constexpr uint32_t kCounterRecordLength = 4;

Result Failure(MessageId code) { return Result::Fail(code); }

// The file password as stored: Windows-1250 bytes, in wiped memory.
class FilePassword {
public:
    explicit FilePassword(std::string_view utf8) {
        platform::SecureString bad;
        if (auto encoded = Utf8ToCp1250(utf8, &bad)) {
            bytes_ = std::move(*encoded);
        } else {
            // The message does not quote the character: it is part of the password.
            refusal_ = MessageId::PasswordNotCp1250;
        }
    }

    bool ok() const { return refusal_ == MessageId::None; }
    MessageId refusal() const { return refusal_; }
    // The view points into this object, which must outlive its use.
    std::string_view bytes() const { return bytes_; }

private:
    platform::SecureString bytes_;
    MessageId refusal_ = MessageId::None;
};

}  // namespace

bool ForEachProjectRecord(const Project& project, const ProjectRecordSink& sink) {
    const TokenProperties& props = project.properties();
    for (uint32_t i = 0; i < 8; ++i) {
        uint8_t value[4];
        PutU32BE(value, props[i]);
        if (!sink(kTagProperty + i, value, sizeof value)) return false;
    }
    // Sized for the longest record, so one buffer serves all three tables.
    platform::SecureBytes record(kPasswordRecordLength);  // may hold key material
    // Row numbers must fit 8 bits, which the walk itself does not check: row 255 gets tag
    // 0x100002FF, and row 256 would get 0x10000300, the tag of password row 0.
    for (uint32_t j = 0; j < props.NVMemorySize; ++j) {
        uint8_t locked = 0;
        project.GetMemRow(static_cast<uint8_t>(j), record.data(), locked);
        // Stored as exactly 0 or 1, so equal projects give equal bytes whatever nonzero value the
        // row reports.
        record[16] = locked != 0 ? 1 : 0;
        if (!sink(kTagMemory + j, record.data(), kMemoryRecordLength)) return false;
    }
    for (uint32_t k = 0; k < props.PasswordTableSize; ++k) {
        project.GetPassRow(static_cast<uint8_t>(k), record.data(), record[16], record[17]);
        if (!sink(kTagPassword + k, record.data(), kPasswordRecordLength)) return false;
    }
    for (uint32_t l = 0; l < props.CounterTableSize; ++l) {
        uint32_t value = 0;
        project.GetCntRow(static_cast<uint8_t>(l), value, record[2], record[3]);
        // Only the low 16 bits are kept: 0x1234 is stored as 0x12, 0x34.
        record[0] = static_cast<uint8_t>(value >> 8);
        record[1] = static_cast<uint8_t>(value);
        if (!sink(kTagCounter + l, record.data(), kCounterRecordLength)) return false;
    }
    return true;
}

Result SaveProjectFile(const Project& project, const std::string& path, std::string_view passwordUtf8,
                       RandomSource& random, const WriteHook& hook, const platform::RegularFile* held) {
    const FilePassword password(passwordUtf8);
    if (!password.ok()) return Failure(password.refusal());
    const TokenProperties& props = project.properties();
    // Row numbers and tags are 8 bits wide; a larger table cannot be written faithfully.
    if (const Result sizes = CheckTableSizes(props); !sizes)
        return sizes;

    RecordFile file(random);
    if (hook) file.setWriteHook(hook);
    if (held != nullptr) file.useLockedFile(held->fd());
    // The record file's failures carry the system's reason and errno themselves.
    if (Result created = file.Create(path, password.bytes()); !created) return created;

    // Holds the outcome of the latest write; a failure stops the walk, so the error returned is
    // that of the first record that failed.
    Result written;
    if (!ForEachProjectRecord(project, [&file, &written](uint32_t tag, const uint8_t* data, uint32_t length) {
            written = file.WriteRecord(tag, data, length);
            return written.ok();
        }))
        return written;
    // The target is complete only after this call, which adds the padding, length block and hash
    // and then finishes the writer.
    return file.Close();
}

Result LoadProjectFile(Project& project, const std::string& path, std::string_view passwordUtf8, RandomSource& random,
                       const platform::RegularFile* locked) {
    const FilePassword password(passwordUtf8);
    if (!password.ok()) return Failure(password.refusal());

    RecordFile file(random);
    // Must precede Open, which compares the file's size with this limit before allocating its
    // buffer.
    file.setSizeLimit(kMaxProjectFileSize);
    if (locked != nullptr) file.useLockedFile(locked->fd());
    if (const Result opened = file.Open(path, password.bytes()); !opened) {
        // A file too large for any project says so; other format errors have no further reason.
        if (opened.code() == MessageId::WrongPassword) return Failure(opened.code());
        return opened;
    }

    // All eight properties are read before any is applied, so a file without
    // one of them leaves the current project whole.
    TokenProperties props;
    for (uint32_t i = 0; i < 8; ++i) {
        uint8_t value[4];
        if (!file.ReadRecord(kTagProperty + i, value, sizeof value))
            return Failure(MessageId::FileReadError);
        props[i] = GetU32BE(value);
    }
    // Checked before the project is touched, and it also keeps the row casts below from wrapping.
    if (const Result sizes = CheckTableSizes(props); !sizes)
        return sizes;

    // From here on the old contents are gone; the tables are rebuilt for the new properties before
    // rows are put in.
    project.setProperties(props);
    project.RebuildTables();

    platform::SecureBytes record(kPasswordRecordLength);  // may hold key material
    for (uint32_t j = 0; j < props.NVMemorySize; ++j) {
        if (!file.ReadRecord(kTagMemory + j, record.data(), kMemoryRecordLength))
            return Failure(MessageId::FileReadError);
        project.SetMemRow(static_cast<uint8_t>(j), record.data(), record[16] != 0 ? 1 : 0);
    }
    for (uint32_t k = 0; k < props.PasswordTableSize; ++k) {
        // ReadRecord also fails when the stored length differs from the one asked for, so a
        // shorter row is never half copied.
        if (!file.ReadRecord(kTagPassword + k, record.data(), kPasswordRecordLength))
            return Failure(MessageId::FileReadError);
        project.SetPassRow(static_cast<uint8_t>(k), record.data(), record[16], record[17]);
    }
    for (uint32_t l = 0; l < props.CounterTableSize; ++l) {
        if (!file.ReadRecord(kTagCounter + l, record.data(), kCounterRecordLength))
            return Failure(MessageId::FileReadError);
        // The reverse of the save: bytes 0x01, 0x02 give 258.
        const auto value = static_cast<uint16_t>(record[0] << 8 | record[1]);
        project.SetCntRow(static_cast<uint8_t>(l), value, record[2], record[3]);
    }
    (void)file.Close();  // reading cannot fail to close; the buffer is wiped here
    return {};
}

std::string FileErrorLine(const Result& result) {
    if (result.detail().empty()) return result.message();
    return result.message() + " " + result.detail();
}

// The lock belongs to the returned object, so the caller keeps it for the whole command. With its
// descriptor passed on, loading reads through it instead of opening and locking the path again.
ResultOr<platform::RegularFile> LockProjectFile(const std::string& path, int lockWaitMs) {
    platform::OpenOptions options;
    options.access = platform::FileAccess::ReadWrite;
    options.lock = platform::FileLock::Exclusive;
    options.lockWaitMs = lockWaitMs;
    options.maxSize = kMaxProjectFileSize;
    return platform::OpenRegularFile(path, options);
}

}  // namespace brevon
