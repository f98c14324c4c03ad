/*
 * Stores token outcomes in a small preallocated file of digest-sealed blocks, and recovers them
 * from files whose lock nobody holds. Create builds and locks the file under a temporary name,
 * then renames it; write seals each entry into one of two slots in turn. LeftBehind scans a
 * directory, takes each free lock, checks the digests and hands back decoded entries. Writer and
 * Reader share one field order, so a change in either must be matched in the other. The flock
 * belongs to the open descriptor, so whoever owns the descriptor owns the journal until it is
 * closed.
 */
#include "line/outcome_journal.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

#include "line/hashing.h"
#include "platform/files.h"

namespace brevon::line {

namespace {

constexpr size_t kBlock = 4096;
constexpr size_t kSlots = 2;
// One header and two slots: 4096 * 3 = 12288 bytes, a size that never changes after Create.
constexpr size_t kFileSize = kBlock * (1 + kSlots);
constexpr size_t kDigest = 32;
constexpr size_t kBody = kBlock - kDigest;  // what the digest at the block's end covers
// Written with sizeof, so the terminating zero byte is part of the stored magic, as it is for
// kSlotMagic.
constexpr char kHeaderMagic[] = "brevon outcome journal 1";
constexpr char kSlotMagic[] = "slot";
constexpr const char* kSuffix = ".journal";

using Block = std::array<uint8_t, kBlock>;

void Digest(const uint8_t* data, size_t size, uint8_t out[kDigest]) {
    unsigned int n = 0;
    EVP_Digest(data, size, out, &n, EVP_sha256(), nullptr);
}

// Fields one after the other; a text is its 16-bit length and its bytes.
class Writer {
public:
    explicit Writer(Block& b) : b_(b) {}
    // Does not check the room left: the caller keeps fixed-size fields inside the body, while
    // text() limits itself.
    void bytes(const void* p, size_t n) {
        std::memcpy(b_.data() + at_, p, n);
        at_ += n;
    }
    void u8(uint8_t v) { bytes(&v, 1); }
    // Most significant byte first, whatever the machine's byte order: 258 ends in the bytes 1, 2.
    // Reader::u64 shifts them back in the same order.
    void u64(uint64_t v) {
        uint8_t out[8];
        for (int i = 7; i >= 0; --i, v >>= 8) out[i] = static_cast<uint8_t>(v);
        bytes(out, 8);
    }
    // Cuts silently at the end of the body, on any byte; a caller that cares about whole
    // characters passes the text through Fitted first. The room is at most 4062, so the length
    // always fits its 16 bits.
    void text(const std::string& s) {
        const size_t n = std::min(s.size(), room());
        u8(static_cast<uint8_t>(n >> 8));
        u8(static_cast<uint8_t>(n));
        bytes(s.data(), n);
    }
    // Bytes a text may still take once its own two length bytes are counted.
    size_t room() const { return at_ + 2 > kBody ? 0 : kBody - at_ - 2; }
    // Must come last: the digest covers the whole body, including the zeros after the last field,
    // so any later change would make the block unreadable.
    void seal() { Digest(b_.data(), kBody, b_.data() + kBody); }

private:
    Block& b_;
    size_t at_ = 0;
};

class Reader {
public:
    explicit Reader(const uint8_t* b) : b_(b) {}
    // Refuses to read past the body into the digest, and leaves the position where it was when it
    // does.
    bool bytes(void* p, size_t n) {
        if (at_ + n > kBody) return false;
        std::memcpy(p, b_ + at_, n);
        at_ += n;
        return true;
    }
    bool u8(uint8_t& v) { return bytes(&v, 1); }
    bool u64(uint64_t& v) {
        uint8_t in[8];
        if (!bytes(in, 8)) return false;
        v = 0;
        for (uint8_t x : in) v = v << 8 | x;
        return true;
    }
    // On false, s may already have been resized to the stored length, so the caller drops it.
    bool text(std::string& s) {
        uint8_t hi = 0, lo = 0;
        if (!u8(hi) || !u8(lo)) return false;
        s.resize(static_cast<size_t>(hi) << 8 | lo);
        return bytes(s.data(), s.size());
    }

private:
    const uint8_t* b_;
    size_t at_ = 0;
};

// A slot still holding the zeros from Create fails here too, since its stored digest is all zeros;
// so "never used" needs no marker of its own.
bool Sealed(const uint8_t* block) {
    uint8_t digest[kDigest];
    Digest(block, kBody, digest);
    return std::memcmp(digest, block + kBody, kDigest) == 0;
}

// A message cut to fit its slot ends on a whole UTF-8 character.
std::string Fitted(const std::string& s, size_t room) {
    if (s.size() <= room) return s;
    // s[n] is the first byte cut off; while it is a continuation byte, the cut would split a
    // character. For "a" followed by the bytes C4 85 and a room of 2, s[2] is 85, so n drops to 1
    // and only "a" stays.
    size_t n = room;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return s.substr(0, n);
}

Result JournalFailure(const std::string& what, int err) {
    return Result::FailErrno(MessageId::LineJournalUnusable, what, err);
}

// The journals' directory, made if missing.
Result MakeDirectory(const std::string& directory) {
    if (directory.empty())
        return Result::Fail(MessageId::LineJournalUnusable, MessageText(MessageId::LineJournalNoDirectory).data());
    // Private like the journals in it (what ran on which store, and when).
    if (const Result made = platform::MakePrivateDirectories(directory); !made)
        return JournalFailure(FormatMessage(MessageId::LineJournalCannotMake, directory.c_str()), made.systemError());
    return {};
}

// The whole of `size` bytes at `at`, through pwrite or pread, however many
// calls it takes; `what` names the failure ("nie można zapisać pliku F"), a transfer
// that stops short is EIO.
template <typename Transfer, typename Byte>
Result Whole(Transfer transfer, int fd, Byte* data, size_t size, off_t at, const std::string& what) {
    // After a partial transfer the rest is asked for at its own offset: if 4096 of 12288 bytes
    // went through, the next call moves 8192 at offset 4096.
    while (size > 0) {
        const ssize_t n = transfer(fd, data, size, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return JournalFailure(what, errno);
        // Zero bytes sets no errno and would loop forever; for a read it means the file ends too
        // early.
        if (n == 0) return JournalFailure(what, EIO);
        data += n;
        size -= static_cast<size_t>(n);
        at += n;
    }
    return {};
}

Result WriteAll(int fd, const uint8_t* data, size_t size, off_t at, const std::string& what) {
    return Whole(::pwrite, fd, data, size, at, what);
}

Result ReadAll(int fd, uint8_t* data, size_t size, const std::string& what) {
    return Whole(::pread, fd, data, size, 0, what);
}

}  // namespace

std::string DefaultJournalDirectory() {
    const char* state = std::getenv("XDG_STATE_HOME");
    // A relative path is ignored, in HOME as well, so the directory never depends on where the
    // program was started. With neither usable the result is empty, which MakeDirectory reports as
    // a failure.
    if (state != nullptr && state[0] == '/') return std::string(state) + "/brevonedit/line-journals";
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') return std::string(home) + "/.local/state/brevonedit/line-journals";
    return {};
}

std::string JournalStoreKey(const std::string& where) {
    std::string identity = where;
    // A file store is resolved so that "a.db" and "./a.db" give one key; a Postgres URI is taken
    // as written, so two spellings of it give two keys. If resolving fails, the path as given is
    // hashed.
    if (!IsPostgresUri(where)) {
        std::error_code ec;
        const auto canonical = std::filesystem::weakly_canonical(std::filesystem::absolute(where, ec), ec);
        if (!ec) identity = canonical.string();
    }
    return TextSha256(identity).substr(0, 32);
}

Result OutcomeJournal::CheckDirectory(const std::string& directory) {
    if (const Result made = MakeDirectory(directory); !made) return made;
    // A nameless file of the journal's size: nothing is left behind.
    const int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) return JournalFailure(FormatMessage(MessageId::LineJournalCannotWriteIn, directory.c_str()), errno);
    // Returns the error number instead of setting errno, hence the separate variable.
    const int err = ::posix_fallocate(fd, 0, static_cast<off_t>(kFileSize));
    ::close(fd);
    // EOPNOTSUPP and EINVAL can mean that the file system cannot preallocate, which says nothing
    // about free space; Create writes its blocks out itself.
    if (err != 0 && err != EOPNOTSUPP && err != EINVAL)
        return JournalFailure(FormatMessage(MessageId::LineJournalNoRoom, directory.c_str()), err);
    return {};
}

ResultOr<std::unique_ptr<OutcomeJournal>> OutcomeJournal::Create(const std::string& directory, const std::string& store,
                                                                 const std::string& station, int64_t batch,
                                                                 const std::string& runId) {
    if (const Result made = MakeDirectory(directory); !made) return made;
    const std::string name = directory + "/" + JournalStoreKey(store) + "." + runId;
    const std::string temporary = name + ".new";
    const std::string path = name + kSuffix;
    // Made under another name and renamed once allocated and locked: a
    // journal is never found half made.
    const int fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // O_EXCL: an existing temporary file of the same run ID is an error, never reused.
    if (fd < 0) return JournalFailure(FormatMessage(MessageId::LineJournalCannotCreate, temporary.c_str()), errno);
    const auto failWith = [&](FormatId<const char*> what, int err) {
        ::close(fd);
        ::unlink(temporary.c_str());
        return JournalFailure(FormatMessage(what, temporary.c_str()), err);
    };
    // errno is read here, before failWith's close and unlink can change it.
    const auto fail = [&](FormatId<const char*> what) { return failWith(what, errno); };
    // Locked before the rename: LeftBehind looks only at the final suffix, so it can never find
    // this file unlocked while the run lives. The lock follows the open file, not its name.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return fail(MessageId::LineJournalCannotLock);
    std::vector<uint8_t> file(kFileSize, 0);
    Block header{};
    Writer w(header);
    w.bytes(kHeaderMagic, sizeof kHeaderMagic);
    // The order of these fields is the order LeftBehind reads them in.
    w.text(JournalStoreKey(store));
    w.text(station);
    w.text(runId);
    w.u64(static_cast<uint64_t>(batch));
    w.seal();
    std::copy(header.begin(), header.end(), file.begin());
    // Every block written now, zeros in the slots: a later write in place needs no free space.
    const std::string allocating = FormatMessage(MessageId::LineJournalCannotAllocate, temporary.c_str());
    if (const Result written = WriteAll(fd, file.data(), file.size(), 0, allocating); !written)
        return failWith(MessageId::LineJournalCannotAllocate, written.systemError());
    if (::fsync(fd) != 0) return fail(MessageId::LineJournalCannotSync);
    if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(MessageId::LineJournalCannotName);
    // Makes the new name itself durable; a failure here is ignored and the journal is still used.
    if (const int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    return std::unique_ptr<OutcomeJournal>(new OutcomeJournal(fd, path));
}

OutcomeJournal::~OutcomeJournal() {
    if (fd_ >= 0) ::close(fd_);  // the lock goes with it
}

// Sequences start at 1, whatever the caller put in the entry. An outcome stays in the file until
// the second write after it.
Result OutcomeJournal::write(JournalEntry entry, bool sync) {
    entry.sequence = ++sequence_;
    Block slot{};
    Writer w(slot);
    w.bytes(kSlotMagic, sizeof kSlotMagic);
    w.u64(entry.sequence);
    w.u64(static_cast<uint64_t>(entry.record));
    w.u8(static_cast<uint8_t>(entry.status));
    w.u8(entry.refused ? 1 : 0);
    w.u64(static_cast<uint64_t>(entry.durationMs));
    w.text(entry.step);
    // The message goes last and takes what is left: after the step "program" 40 bytes are used, so
    // 4064 - 40 - 2 = 4022 remain.
    w.text(Fitted(entry.message, w.room()));
    w.seal();
    // Sequence 1 goes to offset 8192, 2 to 4096, 3 to 8192 again, so the entry before this one is
    // not touched.
    const off_t at = static_cast<off_t>(kBlock * (1 + entry.sequence % kSlots));
    if (Result written = WriteAll(fd_, slot.data(), slot.size(), at,
                                  FormatMessage(MessageId::LineJournalCannotWrite, path_.c_str()));
        !written)
        return written;
    // Without the sync an entry outlives a killed process but perhaps not a power loss. Size and
    // blocks are fixed since Create, so syncing the data is enough.
    if (sync && ::fdatasync(fd_) != 0)
        return JournalFailure(FormatMessage(MessageId::LineJournalCannotSync, path_.c_str()), errno);
    return {};
}

void OutcomeJournal::remove() {
    ::unlink(path_.c_str());
}

OutcomeJournal::Left::Left(Left&& other) noexcept
    : path(std::move(other.path)),
      station(std::move(other.station)),
      batch(other.batch),
      runId(std::move(other.runId)),
      entries(std::move(other.entries)),
      fd_(other.fd_) {
    // Otherwise the moved-from object's destructor would close the descriptor and drop the lock
    // while the new owner relies on it.
    other.fd_ = -1;
}

OutcomeJournal::Left::~Left() {
    if (fd_ >= 0) ::close(fd_);
}

void OutcomeJournal::Left::remove() {
    // A second call, or one on a moved-from object, does nothing.
    if (fd_ < 0) return;
    ::unlink(path.c_str());  // while still locked: nobody else takes it meanwhile
    ::close(fd_);
    fd_ = -1;
}

std::vector<OutcomeJournal::Left> OutcomeJournal::LeftBehind(const std::string& directory, const std::string& store) {
    std::vector<Left> found;
    const std::string key = JournalStoreKey(store);
    std::error_code ec;
    // A directory that is missing or cannot be read ends the loop, giving an empty or shorter list
    // and no error.
    for (std::filesystem::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(key + ".", 0) != 0 || name.size() <= std::strlen(kSuffix) ||
            name.compare(name.size() - std::strlen(kSuffix), std::string::npos, kSuffix) != 0)
            continue;
        // Owns the descriptor from here on: each continue below closes it and so releases the
        // lock.
        Left left;
        left.path = it->path().string();
        left.fd_ = ::open(left.path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (left.fd_ < 0) continue;
        // Held: its run still lives. Unlinked meanwhile: another run took care of it.
        struct stat st {};
        if (::flock(left.fd_, LOCK_EX | LOCK_NB) != 0 || ::fstat(left.fd_, &st) != 0 || st.st_nlink == 0 ||
            !S_ISREG(st.st_mode))
            continue;
        std::vector<uint8_t> file(kFileSize);
        // A file shorter than kFileSize fails the read. Only the header's seal decides about the
        // whole file; the slots are judged one by one.
        if (!ReadAll(left.fd_, file.data(), file.size(), left.path) || !Sealed(file.data())) continue;
        Reader header(file.data());
        char magic[sizeof kHeaderMagic];
        std::string storeKey;
        uint64_t batch = 0;
        // The key in the header must match too, not just the one in the file name.
        if (!header.bytes(magic, sizeof magic) || std::memcmp(magic, kHeaderMagic, sizeof magic) != 0 ||
            !header.text(storeKey) || storeKey != key || !header.text(left.station) || !header.text(left.runId) ||
            !header.u64(batch))
            continue;
        left.batch = static_cast<int64_t>(batch);
        // Both slots may speak of one record, for instance an outcome and then its refused form;
        // only the higher sequence counts.
        std::map<int64_t, JournalEntry> latest;
        for (size_t s = 0; s < kSlots; ++s) {
            const uint8_t* block = file.data() + kBlock * (1 + s);
            if (!Sealed(block)) continue;  // never written, or torn
            Reader r(block);
            char slotMagic[sizeof kSlotMagic];
            JournalEntry e;
            uint64_t record = 0, duration = 0;
            uint8_t status = 0, refused = 0;
            // The status is range-checked before it is cast to the enum. A slot rejected here does
            // not cost the other one.
            if (!r.bytes(slotMagic, sizeof slotMagic) || std::memcmp(slotMagic, kSlotMagic, sizeof slotMagic) != 0 ||
                !r.u64(e.sequence) || !r.u64(record) || !r.u8(status) || !r.u8(refused) || !r.u64(duration) ||
                !r.text(e.step) || !r.text(e.message) || status > static_cast<uint8_t>(RecordStatus::Unconfirmed))
                continue;
            e.record = static_cast<int64_t>(record);
            e.status = static_cast<RecordStatus>(status);
            e.refused = refused != 0;
            e.durationMs = static_cast<int64_t>(duration);
            // Slot order is not time order: with sequences 4 and 3 the first slot holds the newer
            // entry and stays, with 4 and 5 the second replaces it.
            auto [at, fresh] = latest.emplace(e.record, e);
            if (!fresh && at->second.sequence < e.sequence) at->second = e;
        }
        for (auto& [record, e] : latest) left.entries.push_back(std::move(e));
        // The map is ordered by record; callers get the entries in the order they were written.
        std::sort(left.entries.begin(), left.entries.end(),
                  [](const JournalEntry& a, const JournalEntry& b) { return a.sequence < b.sequence; });
        // Added even when no slot was readable, so the caller can still remove the file; the lock
        // moves along with it.
        found.push_back(std::move(left));
    }
    return found;
}

}  // namespace brevon::line
