// The encrypted record file: layout, key derivation, verifier, CBC and hash
// checked by an independent decoder, the four result codes, record look-up
// bounds, and the safe save that never harms the previous file.
#include "files/record_file.h"
#include "support/record_file_probe.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/file_fixtures.h"
#include "cipher/aes.h"

namespace brevon {
namespace {

using test::CountingRandom;
using test::ReadBytes;
using test::TempDir;
using test::WriteBytes;
using Bytes = std::vector<uint8_t>;
using Block = std::array<uint8_t, 16>;

// Records are written in list order and tags may repeat, which the look-up tests depend on.
struct Record {
    uint32_t tag;
    Bytes data;
};

// Writes the records; true when every step of the sequence succeeded.
bool Save(RecordFile& f, const std::string& path, std::string_view password, const std::vector<Record>& records) {
    // A failed step stops the remaining records, but not the Close below. True therefore means
    // that Create, the record writes and the Close all succeeded.
    bool ok = f.Create(path, password).ok();
    for (const auto& r : records) {
        if (!ok) break;
        ok = f.WriteRecord(r.tag, r.data.data(), static_cast<uint32_t>(r.data.size())).ok();
    }
    // Close is called on its own line, not as part of the && below, because a false ok would skip
    // it and leave f in the middle of a save. Callers reuse f right after a failed Save.
    const bool closed = f.Close().ok();
    return ok && closed;
}

// The same save, answering with the first failure (Create, a record or the Close).
Result SaveResult(RecordFile& f, const std::string& path, std::string_view password,
                  const std::vector<Record>& records) {
    Result failure = f.Create(path, password);
    for (const auto& r : records) {
        // Leaving the loop here keeps the first failure from being overwritten by the result of a
        // later record.
        if (!failure.ok()) break;
        failure = f.WriteRecord(r.tag, r.data.data(), static_cast<uint32_t>(r.data.size()));
    }
    // Close runs after a failure too, so f ends idle, but its result is returned only if
    // everything before it succeeded.
    Result closed = f.Close();
    return failure.ok() ? closed : failure;
}

// The block comes in by value, so the caller's copy stays unchanged while AES works in place on
// this one.
Block Encrypt(const Block& key, Block b) {
    AesEncryptBlock(key.data(), b.data());
    return b;
}

// There is no bounds check: the caller must make sure that offset + 16 lies within the bytes. The
// tests assert the file size before they call this.
Block At(const Bytes& bytes, size_t offset) {
    Block b{};
    std::memcpy(b.data(), bytes.data() + offset, 16);
    return b;
}

// Key derivation written out from the format's description, block by block.
Block ExpectedKey(const Block& salt, const std::string& password) {
    // Each 16-byte piece of the password serves as an AES key that encrypts the running value,
    // which starts as the salt. A 17-character password takes two rounds, the second with one
    // character and 15 zero bytes as its key. An empty password takes none and returns the salt.
    Block k = salt;
    for (size_t off = 0; off < password.size(); off += 16) {
        Block b{};
        for (size_t i = 0; i < 16 && off + i < password.size(); ++i) b[i] = static_cast<uint8_t>(password[off + i]);
        k = Encrypt(b, k);
    }
    return k;
}

// An independent reader of the format, used to check what RecordFile writes.
struct Decoded {
    // Result of comparing the first 8 bytes of the encrypted verifier with the check stored at
    // offset 32.
    bool verifierOk = false;
    bool hashOk = false;
    Bytes plain;  // content blocks and length block
    // Content length without padding, taken from the first four bytes of the length block,
    // big-endian.
    uint32_t length = 0;
};

// Needs a file of at least 88 bytes: at 88 the loop runs once, for the length block, and with
// fewer there would be no block to read the length from. Both checks are only recorded, so the
// caller has to test them before relying on plain or length.
Decoded Decode(const Bytes& file, const Block& key) {
    Decoded d;
    const Block check = Encrypt(key, At(file, 16));
    d.verifierOk = std::memcmp(check.data(), file.data() + 32, 8) == 0;
    // The IV at offset 40 stands in for the cipher block before the first one.
    Block chain = At(file, 40);
    Block hash{};
    // The bound off + 32 keeps the last 16 bytes out of the loop, since they hold the hash and are
    // not part of the CBC chain. In a 104-byte file the loop handles offsets 56 and 72 and stops
    // at 88.
    for (size_t off = 56; off + 32 <= file.size(); off += 16) {
        const Block cipher = At(file, off);
        // Decryption works in place, so it gets a copy; the untouched cipher block is needed as
        // the next chain value.
        Block p = cipher;
        AesDecryptBlock(key.data(), p.data());
        for (size_t i = 0; i < 16; ++i) p[i] ^= chain[i];
        chain = cipher;
        // The hash runs over the plaintext: each block is the AES key that encrypts the previous
        // hash, starting from zeros. Padding and the length block are included, so a change in
        // either shows up as well.
        hash = Encrypt(p, hash);
        d.plain.insert(d.plain.end(), p.begin(), p.end());
    }
    // The stored hash is compared as it stands in the file, without decryption.
    d.hashOk = hash == At(file, file.size() - 16);
    d.length = GetU32BE(d.plain.data() + d.plain.size() - 16);
    return d;
}

class RecordFileTest : public ::testing::Test {
protected:
    // Must be declared before path, whose initialiser calls dir.file; members are initialised in
    // order of declaration.
    TempDir dir;
    CountingRandom random;
    std::string path = dir.file("project.bvp");
};

// The 88 bytes are 16 of salt, 16 of verifier, 8 of verifier check, 16 of IV, 16 for the length
// block and 16 for the hash.
TEST_F(RecordFileTest, EmptyFileIs88BytesAndOpens) {
    RecordFile f(random);
    ASSERT_TRUE(Save(f, path, "", {}));
    const Bytes file = ReadBytes(path);
    ASSERT_EQ(file.size(), 88u);

    // Salt, verifier and IV are the first three random blocks; with an empty
    // password the file key is the salt itself.
    Block salt{}, verifier{}, iv{};
    // A fresh generator repeats the sequence that the fixture's one gave to Save, provided nothing
    // drew from that one earlier. An extra draw before the save, or a different order of draws
    // inside it, would break the comparisons below.
    CountingRandom expected;
    expected.GenerateRandomBlock(salt.data());
    expected.GenerateRandomBlock(verifier.data());
    expected.GenerateRandomBlock(iv.data());
    EXPECT_EQ(At(file, 0), salt);
    EXPECT_EQ(At(file, 16), verifier);
    EXPECT_EQ(At(file, 40), iv);
    const Decoded d = Decode(file, salt);
    EXPECT_TRUE(d.verifierOk);
    EXPECT_TRUE(d.hashOk);
    EXPECT_EQ(d.plain, Bytes(16, 0)) << "only the length block, L = 0";

    ASSERT_EQ(f.Open(path, "").code(), MessageId::None);
    EXPECT_EQ(f.contentSize(), 0u);
    uint8_t none[1];
    // Asking for zero bytes is no shortcut to success: the tag itself has to exist.
    EXPECT_EQ(f.ReadRecord(0x10000100, none, 0).code(), MessageId::FileReadError);
    EXPECT_EQ(f.Close().code(), MessageId::None);
}

// Valid sizes are 88 plus a multiple of 16, so 87 is too short and 89 to 103 fall between the
// first two valid ones. The expected code is the format error and not WrongPassword, so the size
// has to be judged before the password.
TEST_F(RecordFileTest, SizesThatCannotBeThisFormatGiveCode2) {
    RecordFile f(random);
    for (size_t size : {size_t{0}, size_t{1}, size_t{87}, size_t{89}, size_t{95}, size_t{100}, size_t{103}}) {
        WriteBytes(path, Bytes(size, 0x5A));
        EXPECT_EQ(f.Open(path, "").code(), MessageId::FileFormatError) << size << " bytes";
        uint8_t b[4];
        EXPECT_EQ(f.ReadRecord(1, b, 4).code(), MessageId::FileReadError);
        (void)f.Close();
    }
    // The whole gap between 88 and 104 is tried, this time with zero bytes, so the verdict may not
    // depend on the content.
    for (size_t size = 89; size <= 103; ++size) {
        WriteBytes(path, Bytes(size, 0));
        EXPECT_EQ(f.Open(path, "").code(), MessageId::FileFormatError) << size << " bytes";
    }
}

TEST_F(RecordFileTest, MissingFileGivesCode1) {
    RecordFile f(random);
    // The Result is kept so that its detail and errno can be compared with the text the object
    // itself remembers.
    const Result opened = f.Open(dir.file("absent.bvp"), "x");
    EXPECT_EQ(opened.code(), MessageId::FileOpenError);
    EXPECT_NE(RecordFileProbe::lastError(f).find("No such file"), std::string::npos) << RecordFileProbe::lastError(f);
    // The failure itself carries the system's reason and errno.
    EXPECT_EQ(opened.detail(), RecordFileProbe::lastError(f));
    EXPECT_EQ(opened.systemError(), ENOENT);
}

// A changed byte of salt, verifier or verifier check reads as a wrong
// password; any other changed byte as a damaged file.
TEST_F(RecordFileTest, EveryChangedByteIsDetected) {
    RecordFile f(random);
    ASSERT_TRUE(Save(f, path, "tajne", {{7, Bytes(20, 0x11)}, {8, Bytes(4, 0x22)}}));
    const Bytes good = ReadBytes(path);
    // The two records take 8 + 20 and 8 + 4 bytes, together 40, which are padded to 48. The length
    // block and the hash follow the content.
    ASSERT_EQ(good.size(), 56u + 48 + 16 + 16);
    for (size_t pos = 0; pos < good.size(); ++pos) {
        Bytes bad = good;
        // XOR with a non-zero mask guarantees that the byte really differs from the good one.
        bad[pos] ^= 0x40;
        WriteBytes(path, bad);
        // Offsets 0 to 39 are salt, verifier and check, the bytes that decide whether the password
        // fits. From 40 on come the IV, the content, the length block and the hash. A changed IV
        // alters the first plaintext block, so the hash no longer matches.
        const MessageId expected = pos < 40 ? MessageId::WrongPassword : MessageId::FileFormatError;
        ASSERT_EQ(f.Open(path, "tajne").code(), expected) << "byte " << pos;
        uint8_t b[4];
        EXPECT_EQ(f.ReadRecord(8, b, 4).code(), MessageId::FileReadError) << "nothing readable after a failed open";
    }
    // The unchanged bytes must open again, which shows that the failures above came from the
    // flipped bit. The wrong passwords are then tried on an object that already has a file loaded,
    // with no Close in between.
    WriteBytes(path, good);
    EXPECT_EQ(f.Open(path, "tajne").code(), MessageId::None);
    EXPECT_EQ(f.Open(path, "tajna").code(), MessageId::WrongPassword);
    EXPECT_EQ(f.Open(path, "").code(), MessageId::WrongPassword);
}

TEST_F(RecordFileTest, LengthMultipleOf16HasNoPaddingBlock) {
    RecordFile f(random);
    ASSERT_TRUE(Save(f, path, "k", {{1, Bytes(24, 0xAB)}}));  // 8 + 24 = 32 bytes of content
    const Bytes file = ReadBytes(path);
    ASSERT_EQ(file.size(), 56u + 32 + 16 + 16);
    Block salt = At(file, 0);
    const Decoded d = Decode(file, ExpectedKey(salt, "k"));
    ASSERT_TRUE(d.hashOk);
    EXPECT_EQ(d.length, 32u);
    // The range from 32 to the end must be exactly the 16-byte length block, with 32 in big-endian
    // order. A needless padding block would make it 32 bytes long.
    EXPECT_EQ(Bytes(d.plain.begin() + 32, d.plain.end()), (Bytes{0, 0, 0, 32, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

    // 33 bytes: padded with 15 zero bytes to 48.
    ASSERT_TRUE(Save(f, path, "k", {{1, Bytes(25, 0xAB)}}));
    const Bytes padded = ReadBytes(path);
    ASSERT_EQ(padded.size(), 56u + 48 + 16 + 16);
    const Decoded p = Decode(padded, ExpectedKey(At(padded, 0), "k"));
    EXPECT_EQ(p.length, 33u);
    // The padding occupies plaintext bytes 33 to 47; the stored length of 33 is what tells it from
    // content.
    EXPECT_EQ(Bytes(p.plain.begin() + 33, p.plain.begin() + 48), Bytes(15, 0));
}

// The cases cover no block, a partly filled one, an exactly full one that must not bring an extra
// empty block, and 17 characters that spill into a second. The key is built from blocks spelled
// out by hand, then compared with DeriveFileKey and used to decode a saved file.
TEST_F(RecordFileTest, KeyDerivationBlocks) {
    struct Case {
        std::string password;
        std::vector<Block> blocks;  // the key-derivation blocks spelled out
    };
    // Copies the text without its terminator and leaves the rest zero. The text may be at most 16
    // characters long, or the copy would run past the block.
    auto block = [](const char* text) {
        Block b{};
        std::memcpy(b.data(), text, std::strlen(text));
        return b;
    };
    const Case cases[] = {
        {"", {}},
        {"abc", {block("abc")}},
        {"0123456789ABCDEF", {block("0123456789ABCDEF")}},
        {"0123456789ABCDEFg", {block("0123456789ABCDEF"), block("g")}},
        {std::string("\xBF\xB3\xF3\xB3\xE6", 5), {block("\xBF\xB3\xF3\xB3\xE6")}},  // Windows-1250 bytes go in as they are
    };
    for (const auto& c : cases) {
        RecordFile f(random);
        ASSERT_TRUE(Save(f, path, c.password, {{5, Bytes{1, 2, 3}}}));
        const Bytes file = ReadBytes(path);
        const Block salt = At(file, 0);
        Block key = salt;
        // Order matters: the first password block encrypts the salt, and the next one encrypts
        // that result.
        for (const auto& b : c.blocks) key = Encrypt(b, key);
        Block derived{};
        DeriveFileKey(salt.data(), c.password, derived.data());
        EXPECT_EQ(derived, key) << c.password;
        const Decoded d = Decode(file, key);
        EXPECT_TRUE(d.verifierOk) << c.password;
        EXPECT_TRUE(d.hashOk) << c.password;
        // Eleven bytes: the tag 5 and the length 3 as big-endian words, then the three data bytes.
        EXPECT_EQ(Bytes(d.plain.begin(), d.plain.begin() + 11), (Bytes{0, 0, 0, 5, 0, 0, 0, 3, 1, 2, 3}));
        ASSERT_EQ(f.Open(path, c.password).code(), MessageId::None);
        if (c.password.empty()) {
            EXPECT_EQ(key, salt);
        }
    }
}

// Content written raw through Write, so records can be malformed on purpose.
class ReadRecordTest : public RecordFileTest {
protected:
    // Writes the content with a separate object and leaves f open on the file. It returns void
    // because gtest's ASSERT macros need that in the function that uses them.
    void Load(const Bytes& content) {
        RecordFile w(random);
        ASSERT_EQ(w.Create(path, "p").code(), MessageId::None);
        ASSERT_EQ(w.Write(content.data(), content.size()).code(), MessageId::None);
        ASSERT_EQ(w.Close().code(), MessageId::None);
        ASSERT_EQ(f.Open(path, "p").code(), MessageId::None);
        // The reported size must be the unpadded length, so 17 bytes of content count as 17
        // although they fill 32 bytes in the file.
        ASSERT_EQ(f.contentSize(), content.size());
    }
    // The length goes into the head exactly as given and is not compared with the data, so a test
    // can build a record whose head claims more than follows.
    static Bytes Rec(uint32_t tag, uint32_t length, const Bytes& data) {
        Bytes r(8);
        PutU32BE(r.data(), tag);
        PutU32BE(r.data() + 4, length);
        r.insert(r.end(), data.begin(), data.end());
        return r;
    }
    // The base class members are constructed first, so random exists by the time f takes it.
    RecordFile f{random};
};

TEST_F(ReadRecordTest, FirstRecordWithTheTagDecides) {
    Bytes content;
    // Tag 2 appears twice, first with 2 bytes and then with 5, and tag 3 has no data at all.
    for (const Bytes& r : {Rec(1, 4, {9, 8, 7, 6}), Rec(2, 2, {5, 5}), Rec(2, 5, {1, 2, 3, 4, 5}), Rec(3, 0, {})})
        content.insert(content.end(), r.begin(), r.end());
    Load(content);
    uint8_t buf[8] = {};
    EXPECT_EQ(f.ReadRecord(1, buf, 4).code(), MessageId::None);
    EXPECT_EQ(Bytes(buf, buf + 4), (Bytes{9, 8, 7, 6}));
    // The requested length must equal the stored one; a shorter request is refused instead of
    // being given a part of the record.
    EXPECT_EQ(f.ReadRecord(1, buf, 3).code(), MessageId::FileReadError);
    EXPECT_EQ(f.ReadRecord(2, buf, 5).code(), MessageId::FileReadError) << "a later record with the right length is never seen";
    EXPECT_EQ(f.ReadRecord(2, buf, 2).code(), MessageId::None);
    // A record without data is found when zero bytes are asked for, unlike the missing tag 4 on
    // the next line.
    EXPECT_EQ(f.ReadRecord(3, buf, 0).code(), MessageId::None);
    EXPECT_EQ(f.ReadRecord(4, buf, 0).code(), MessageId::FileReadError);
    EXPECT_EQ(f.Close().code(), MessageId::None);
    EXPECT_EQ(f.ReadRecord(1, buf, 4).code(), MessageId::FileReadError) << "nothing loaded after Close";
}

TEST_F(ReadRecordTest, StoredLengthsCannotReachPastTheContent) {
    struct Case {
        const char* what;
        Bytes content;
    };
    auto cat = [](Bytes a, const Bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // In the first case the head claims 5 bytes and 4 follow. In the second, 8 + 0xFFFFFFF8 is 0
    // in 32 bits, so a walk with a 32-bit position would stay on the same record forever.
    // 0xFFFFFFFF would move it on by only 7 bytes, and 0x80000000 is negative as a signed 32-bit
    // number. The last case ends one byte short of a full 8-byte head.
    const Case cases[] = {
        {"one byte too long", cat(Rec(1, 2, {0, 0}), Rec(9, 5, {1, 2, 3, 4}))},
        {"length wraps a 32-bit sum", cat(Rec(1, 0xFFFFFFF8u, {}), Rec(9, 1, {1}))},
        {"largest length", cat(Rec(1, 0xFFFFFFFFu, {}), Rec(9, 1, {1}))},
        {"half of the range", cat(Rec(1, 0x80000000u, {}), Rec(9, 1, {1}))},
        {"trailing bytes shorter than a record head", cat(Rec(1, 0, {}), Bytes{0, 0, 0, 9, 0, 0, 0})},
    };
    for (const auto& c : cases) {
        Load(c.content);
        uint8_t buf[8] = {};
        // Length 1 matches the tag 9 record placed behind the oversized ones, and length 4 matches
        // the bytes really present in the first case. Neither may be served.
        EXPECT_EQ(f.ReadRecord(9, buf, 1).code(), MessageId::FileReadError) << c.what;
        EXPECT_EQ(f.ReadRecord(9, buf, 4).code(), MessageId::FileReadError) << c.what;
        (void)f.Close();
    }

    // Records before a bad one are still found; the bad one and all after it are not.
    Bytes content = Rec(1, 1, {5});
    // The middle record claims 100 bytes but has 2 of its own, and only 10 bytes of content follow
    // its head.
    for (const Bytes& r : {Rec(2, 100, {1, 2}), Rec(3, 0, {})}) content.insert(content.end(), r.begin(), r.end());
    Load(content);
    uint8_t buf[4] = {};
    EXPECT_EQ(f.ReadRecord(1, buf, 1).code(), MessageId::None);
    EXPECT_EQ(buf[0], 5);
    // buf holds 4 bytes, so the refusal has to come before anything is copied.
    EXPECT_EQ(f.ReadRecord(2, buf, 100).code(), MessageId::FileReadError);
    // The start of tag 3 could be found only by trusting the length of the bad record before it,
    // so the search ends there.
    EXPECT_EQ(f.ReadRecord(3, buf, 0).code(), MessageId::FileReadError);
}

// ---- Safe save ----

std::vector<Record> ManyRecords() {
    // Each record takes 8 + 17 = 25 bytes, so the 400 make 10000 bytes of content. That is enough
    // to force a flush before Close, which the failed-write test needs. The data byte repeats
    // after 256 records, but the tags are all different.
    std::vector<Record> records;
    for (uint32_t i = 0; i < 400; ++i) records.push_back({0x10000200 + i, Bytes(17, static_cast<uint8_t>(i))});
    return records;
}

// Every test here starts with a valid file at path, saved under the password "old", and a copy of
// its bytes to compare with afterwards.
class SafeSaveTest : public RecordFileTest {
protected:
    void SetUp() override {
        RecordFile f(random);
        ASSERT_TRUE(Save(f, path, "old", {{1, Bytes{0xAA}}}));
        previous = ReadBytes(path);
        // One record of 8 + 1 bytes is padded to 16, so the size is 56 + 16 + 16 + 16. The size
        // limit test relies on this number.
        ASSERT_EQ(previous.size(), 104u);
    }
    // Also requires that project.bvp is the sole entry in the directory, so a test that creates
    // other files there must remove them before calling this.
    void ExpectPreviousIntact() const {
        EXPECT_EQ(ReadBytes(path), previous);
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"project.bvp"}) << "no temporary left behind";
    }
    Bytes previous;
};

TEST_F(SafeSaveTest, SuccessfulSaveReplacesTheFileAtomically) {
    RecordFile f(random);
    ASSERT_TRUE(Save(f, path, "new", ManyRecords()));
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"project.bvp"});
    ASSERT_EQ(f.Open(path, "new").code(), MessageId::None);
    uint8_t buf[17];
    EXPECT_EQ(f.ReadRecord(0x10000200 + 399, buf, 17).code(), MessageId::None);
    // Record 399 is the last one written, and its data byte is 399 - 256 = 143.
    EXPECT_EQ(buf[16], 399 % 256);
    EXPECT_EQ(RecordFileProbe::lastError(f), "");
}

TEST_F(SafeSaveTest, WriteFailureLeavesThePreviousFile) {
    const auto records = ManyRecords();
    // Bytes a complete save writes: the size of the file it produces.
    RecordFile probe(random);
    // The trial save gives the exact byte count, which the budgets below are measured against. Its
    // file has to go again because ExpectPreviousIntact accepts no second entry.
    ASSERT_TRUE(Save(probe, dir.file("probe.bvp"), "new", records));
    const size_t total = ReadBytes(dir.file("probe.bvp")).size();
    std::filesystem::remove(dir.file("probe.bvp"));

    struct Case {
        const char* what;
        size_t budget;
    };
    // The budgets place the failure at the very start, inside the header, among the content and on
    // the last byte of the file.
    const Case cases[] = {
        {"nothing written", 0}, {"one byte", 1}, {"salt only", 16}, {"512 bytes", 512}, {"all but the last byte", total - 1},
    };
    for (const auto& c : cases) {
        RecordFile f(random);
        // The FailingWriter is a temporary that is gone after this statement, so the hook must
        // carry its own state.
        f.setWriteHook(test::FailingWriter(c.budget).hook());
        EXPECT_FALSE(Save(f, path, "new", records)) << c.what;
        // Save has already called Close by now, so the text must outlive the Close to be found
        // here.
        EXPECT_NE(RecordFileProbe::lastError(f).find(std::strerror(ENOSPC)), std::string::npos) << c.what << ": " << RecordFileProbe::lastError(f);
        // The close that reports it says why, with errno.
        const Result closed = SaveResult(f, path, "new", records);
        EXPECT_EQ(closed.systemError(), ENOSPC) << c.what << ": " << closed.text();
        EXPECT_NE(closed.detail().find(std::strerror(ENOSPC)), std::string::npos) << c.what << ": " << closed.text();
        EXPECT_EQ(f.Close().code(), MessageId::None) << "idle after the failure";
        ExpectPreviousIntact();
    }

    // With exactly enough room the same save goes through.
    RecordFile f(random);
    // Together with the total - 1 case this pins the boundary, and it shows that a save passes no
    // more bytes through the hook than the finished file holds.
    f.setWriteHook(test::FailingWriter(total).hook());
    EXPECT_TRUE(Save(f, path, "new", records));
    EXPECT_EQ(ReadBytes(path).size(), total);
}

TEST_F(SafeSaveTest, AfterAFailedWriteNothingReportsSuccess) {
    RecordFile f(random);
    f.setWriteHook(test::FailingWriter(56).hook());  // the header fits, the first flush does not
    ASSERT_EQ(f.Create(path, "new").code(), MessageId::None);
    // Stays None if every record is accepted, in which case the check after the loop fails.
    MessageId failure = MessageId::None;
    for (const auto& r : ManyRecords())
        if ((failure = f.WriteRecord(r.tag, r.data.data(), 17).code()) != MessageId::None) break;
    EXPECT_EQ(failure, MessageId::FileWriteError);
    // The failure sticks: even a record without data is refused afterwards.
    EXPECT_EQ(f.WriteRecord(1, nullptr, 0).code(), MessageId::FileWriteError);
    // Close must report the save as failed although the write error was already returned, so a
    // caller that checks only Close still learns of it.
    EXPECT_EQ(f.Close().code(), MessageId::FileCloseError);
    ExpectPreviousIntact();
}

TEST_F(SafeSaveTest, DestroyedWithoutCloseLeavesThePreviousFile) {
    {
        // The inner scope runs the destructor before the directory is examined. No Close is
        // called, so the unfinished save has to be dropped.
        RecordFile f(random);
        ASSERT_EQ(f.Create(path, "new").code(), MessageId::None);
        for (const auto& r : ManyRecords()) ASSERT_EQ(f.WriteRecord(r.tag, r.data.data(), 17).code(), MessageId::None);
    }
    ExpectPreviousIntact();
}

// A writable file in a directory we cannot write is rewritten in place; a
// file we cannot write is refused and left as it was.
TEST_F(SafeSaveTest, ReadOnlyDirectoryIsRewrittenInPlaceReadOnlyFileIsRefused) {
    namespace fs = std::filesystem;
    const auto rx = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read | fs::perms::group_exec |
                    fs::perms::others_read | fs::perms::others_exec;
    struct Case {
        const char* what;
        fs::perms dirPerms;
        fs::perms filePerms;
        // Whether the save is expected to succeed.
        bool saved;
    };
    // In the second case the directory is writable for others, so the refusal can come only from
    // the file's own mode.
    const Case cases[] = {
        {"read-only directory, writable file", rx, fs::perms::all, true},
        {"read-only file", rx | fs::perms::owner_write | fs::perms::others_write,
         fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::permissions(path, c.filePerms);
        fs::permissions(dir.path(), c.dirPerms);
        struct stat before {};
        ASSERT_EQ(stat(path.c_str(), &before), 0);
        // The save must run without root rights, because root passes these permission checks. The
        // lambda returns 0 for the expected outcome, 1 if the in-place save failed or left an
        // error text, 2 if a read-only file was saved, and 3 if the error text is wrong.
        const int result = test::RunUnprivileged([&] {
            RecordFile f(random);
            const bool saved = Save(f, path, "new", {{1, Bytes{0xBB}}});
            if (c.saved) return saved && RecordFileProbe::lastError(f).empty() ? 0 : 1;
            if (saved) return 2;
            if (RecordFileProbe::lastError(f).find("cannot open " + path + ": " + std::strerror(EACCES)) == std::string::npos) return 3;
            return 0;
        });
        // The directory needs its write permission back before entries in it can be created or
        // removed.
        fs::permissions(dir.path(), fs::perms::owner_all);
        ASSERT_NE(result, -1) << "could not drop privileges";
        EXPECT_EQ(result, 0);
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"project.bvp"}) << "no temporary left behind";
        struct stat after {};
        ASSERT_EQ(stat(path.c_str(), &after), 0);
        // An unchanged inode shows that the file was not swapped for a new one, which must hold
        // for the rewrite as well as for the refusal.
        EXPECT_EQ(after.st_ino, before.st_ino);
        RecordFile f(random);
        if (c.saved) {
            ASSERT_EQ(f.Open(path, "new").code(), MessageId::None);
            uint8_t b = 0;
            EXPECT_EQ(f.ReadRecord(1, &b, 1).code(), MessageId::None);
            EXPECT_EQ(b, 0xBB);
            (void)f.Close();
            EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
            // Back to the old file for the next case.
            WriteBytes(path, previous);
        } else {
            ExpectPreviousIntact();
        }
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    }
}

// Saving through a link writes the file the link points to; the link stays.
TEST_F(SafeSaveTest, SavingThroughASymbolicLinkSavesItsTarget) {
    namespace fs = std::filesystem;
    fs::create_directory(dir.path() / "shared");
    // The file from SetUp moves into the subdirectory, so path itself no longer exists in this
    // test.
    fs::rename(path, dir.file("shared/master.bvp"));
    struct Case {
        const char* what;
        // A relative target is resolved from the directory of the link, so shared/alias.bvp
        // pointing to master.bvp means shared/master.bvp.
        std::vector<std::pair<std::string, std::string>> links;  // name -> target, created in order
        std::string savedThrough;
        std::string real;
    };
    const Case cases[] = {
        {"relative link", {{"link.bvp", "shared/master.bvp"}}, "link.bvp", "shared/master.bvp"},
        {"absolute link", {{"abs.bvp", dir.file("shared/master.bvp")}}, "abs.bvp", "shared/master.bvp"},
        {"chain of links", {{"shared/alias.bvp", "master.bvp"}, {"chain.bvp", "shared/alias.bvp"}}, "chain.bvp",
         "shared/master.bvp"},
        {"dangling link", {{"new.bvp", "shared/fresh.bvp"}}, "new.bvp", "shared/fresh.bvp"},
    };
    // The value changes with each case because three of them save into the same master.bvp; data
    // left from an earlier case would not match.
    uint8_t value = 0x10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& [name, target] : c.links) fs::create_symlink(target, dir.path() / name);
        RecordFile f(random);
        ASSERT_TRUE(Save(f, dir.file(c.savedThrough), "new", {{1, Bytes{value}}})) << RecordFileProbe::lastError(f);
        // Renaming a new file onto the link's own name would turn the link into a regular file,
        // and this catches that.
        for (const auto& link : c.links) EXPECT_TRUE(fs::is_symlink(dir.path() / link.first)) << link.first;
        // symlink_status does not follow links, so the target must itself be a regular file. For
        // the dangling link it has just been created by the save.
        ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(dir.path() / c.real)));
        ASSERT_EQ(f.Open(dir.file(c.real), "new").code(), MessageId::None);
        uint8_t b = 0;
        EXPECT_EQ(f.ReadRecord(1, &b, 1).code(), MessageId::None);
        EXPECT_EQ(b, value);
        (void)f.Close();
        ++value;
    }
    std::vector<std::string> shared;
    for (const auto& e : fs::directory_iterator(dir.path() / "shared")) shared.push_back(e.path().filename());
    // A directory iterator gives no particular order, so the names are sorted before the
    // comparison.
    std::sort(shared.begin(), shared.end());
    EXPECT_EQ(shared, (std::vector<std::string>{"alias.bvp", "fresh.bvp", "master.bvp"})) << "no temporary left";
}

// A file with more than one name is rewritten in place, so every name still shows it.
TEST_F(SafeSaveTest, AFileWithSeveralHardLinksStaysOneFile) {
    const std::string other = dir.file("other-name.bvp");
    ASSERT_EQ(::link(path.c_str(), other.c_str()), 0);
    RecordFile f(random);
    ASSERT_EQ(f.Create(path, "new").code(), MessageId::None);
    // Checked between Create and Close: the choice to write in place is already made by Create.
    EXPECT_TRUE(RecordFileProbe::writingInPlace(f));
    // The temporary vector lives until the end of the full expression, so its pointer stays valid
    // for the call.
    ASSERT_EQ(f.WriteRecord(1, Bytes{0xCC}.data(), 1).code(), MessageId::None);
    ASSERT_EQ(f.Close().code(), MessageId::None) << RecordFileProbe::lastError(f);
    struct stat a {}, b {};
    ASSERT_EQ(stat(path.c_str(), &a), 0);
    ASSERT_EQ(stat(other.c_str(), &b), 0);
    // Replacing the file by rename would give path a new inode and leave the other name on the old
    // content.
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_EQ(a.st_nlink, 2u);
    EXPECT_EQ(ReadBytes(path), ReadBytes(other));
    ASSERT_EQ(f.Open(other, "new").code(), MessageId::None);
    uint8_t v = 0;
    EXPECT_EQ(f.ReadRecord(1, &v, 1).code(), MessageId::None);
    EXPECT_EQ(v, 0xCC);
}

// Owner, group, mode and ACL of a shared file survive a save. Root carries
// them over to the replacement; a user who may write the file but cannot give
// a new file to its owner rewrites it in place.
TEST_F(SafeSaveTest, KeepsOwnerGroupModeAndAcl) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to hand files to other users";
    namespace fs = std::filesystem;
    fs::permissions(dir.path(), fs::perms::all);  // anyone may make files here, as in a shared folder
    // user::rw- user:4321:rw- group::rw- mask::rw- other::---
    const uint8_t acl[] = {2, 0, 0, 0, 1, 0, 6, 0, 0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 6, 0, 0xE1, 0x10, 0, 0,
                           4, 0, 6, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x10, 0, 6, 0, 0xFF, 0xFF, 0xFF, 0xFF,
                           0x20, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    struct Case {
        const char* what;
        uid_t owner;
        gid_t group;
        bool withAcl;
        bool asNobody;  // saved by uid/gid 65534, a member of the file's group
        // Expected way of saving: true for a rewrite of the existing file, false for a
        // replacement.
        bool inPlace;
    };
    // In the last case mode 0660 lets the group member write the file, but an ordinary user cannot
    // give a new file to uid 1234. The directory is open to all, so it is the ownership that calls
    // for writing in place.
    const Case cases[] = {
        {"root saves another user's file", 1234, 5678, false, false, false},
        {"root saves a file with an ACL", 1234, 5678, true, false, false},
        {"a group member saves another user's file", 1234, 65534, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteBytes(path, previous);
        ASSERT_EQ(::chown(path.c_str(), c.owner, c.group), 0);
        ASSERT_EQ(::chmod(path.c_str(), 0660), 0);
        if (c.withAcl) {
            ASSERT_EQ(::setxattr(path.c_str(), "system.posix_acl_access", acl, sizeof acl, 0), 0);
        }
        // Returns a number instead of using gtest checks, as it also runs through RunUnprivileged:
        // 1 for a failed Create, 2 for a failed write or Close, 3 if the save went the other way
        // than expected.
        const auto save = [&] {
            RecordFile f(random);
            if (!f.Create(path, "new")) return 1;
            const bool inPlace = RecordFileProbe::writingInPlace(f);
            if (!f.WriteRecord(1, Bytes{0xDD}.data(), 1) || !f.Close()) return 2;
            return inPlace == c.inPlace ? 0 : 3;
        };
        EXPECT_EQ(c.asNobody ? test::RunUnprivileged(save) : save(), 0);
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, c.owner);
        EXPECT_EQ(st.st_gid, c.group);
        // With an ACL the group bits of the mode show its mask, here rw-, so 0660 is right for all
        // the cases.
        EXPECT_EQ(st.st_mode & 07777, 0660u);
        if (c.withAcl) {
            // The buffer is larger than the 44 bytes of the ACL, so extra entries would show up as
            // a different length.
            uint8_t got[64] = {};
            const ssize_t n = ::getxattr(path.c_str(), "system.posix_acl_access", got, sizeof got);
            ASSERT_EQ(n, static_cast<ssize_t>(sizeof acl));
            EXPECT_EQ(std::memcmp(got, acl, sizeof acl), 0);
        }
        RecordFile f(random);
        ASSERT_EQ(f.Open(path, "new").code(), MessageId::None);
        uint8_t v = 0;
        EXPECT_EQ(f.ReadRecord(1, &v, 1).code(), MessageId::None);
        EXPECT_EQ(v, 0xDD);
        (void)f.Close();
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"project.bvp"});
        ::removexattr(path.c_str(), "system.posix_acl_access");
    }
}

// Matches the marker anywhere in the name, so temporaries of every target are listed, not just
// those of project.bvp.
std::vector<std::string> Temporaries(const TempDir& dir) {
    std::vector<std::string> names;
    for (const auto& n : dir.entries())
        if (n.find(".brevonedit-save-") != std::string::npos) names.push_back(n);
    return names;
}

// A save killed before it finished leaves its temporary; the next save of
// the same file removes it, but never the temporary of a save still running.
TEST_F(SafeSaveTest, StaleTemporariesAreRemovedByTheNextSave) {
    for (int i = 0; i < 3; ++i) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        // The child has to leave through _exit on every path. Otherwise it would carry on with the
        // test as a second process and destroy the fixture's objects.
        if (pid == 0) {
            RecordFile f(random);
            if (!f.Create(path, "new")) _exit(1);
            for (const auto& r : ManyRecords()) (void)f.WriteRecord(r.tag, r.data.data(), 17);
            _exit(0);  // as if killed: no destructor, no clean-up
        }
        int status = 0;
        // Waiting makes sure the child is gone, and with it any file lock it held, before the next
        // save looks for leftovers.
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // Exit status 0 means that Create succeeded, so a temporary was really made.
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Each killed save removed its predecessor's; only the last one is left.
    const auto left = Temporaries(dir);
    ASSERT_EQ(left.size(), 1u);
    for (const auto& name : left) {
        EXPECT_EQ(name.rfind(".project.bvp.brevonedit-save-", 0), 0u) << name;
        // After the prefix come 12 characters and the four of ".tmp".
        EXPECT_EQ(name.size(), std::string(".project.bvp.brevonedit-save-").size() + 12 + 4) << name;
    }
    // Someone else's file that merely looks alike is not ours to remove.
    WriteBytes(dir.file(".other.bvp.brevonedit-save-0123456789ab.tmp"), {1});

    RecordFile running(random);
    const std::string fresh = dir.file("fresh.bvp");  // no target to lock: only the temporary's lock protects it
    ASSERT_EQ(running.Create(fresh, "x").code(), MessageId::None);
    RecordFile f(random);
    ASSERT_TRUE(Save(f, path, "new", {{1, Bytes{0xEE}}}));
    // This save has the same target as the running one, so it meets that temporary under its own
    // name pattern and must still leave it alone.
    ASSERT_TRUE(Save(f, fresh, "y", {{1, Bytes{0xEF}}}));
    EXPECT_EQ(Temporaries(dir).size(), 2u) << "the running save's and the look-alike";
    // The running save must be able to finish even though the other one has put a fresh.bvp in
    // place in the meantime.
    EXPECT_EQ(running.Close().code(), MessageId::None) << RecordFileProbe::lastError(running);
    EXPECT_EQ(Temporaries(dir), std::vector<std::string>{".other.bvp.brevonedit-save-0123456789ab.tmp"});
}

TEST_F(SafeSaveTest, KeepsThePermissionsOfTheFileItReplaces) {
    namespace fs = std::filesystem;
    // Sets 0600, so a replacement that came with wider default permissions would fail the check
    // below.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    RecordFile f(random);
    ASSERT_TRUE(Save(f, path, "new", {{1, Bytes{0xBB}}}));
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(SafeSaveTest, FileLockedElsewhereIsNeitherOpenedNorReplaced) {
    // flock locks belong to the open file description, so this descriptor conflicts with the one
    // RecordFile opens even within a single process. It can therefore play the other process.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    RecordFile f(random);
    // A short wait, since the lock is held throughout and both attempts below have to give up.
    RecordFileProbe::setLockWait(f, 200);
    EXPECT_EQ(f.Open(path, "old").code(), MessageId::FileOpenError);
    EXPECT_EQ(RecordFileProbe::lastError(f), "cannot lock " + path + ": locked by another process");
    EXPECT_FALSE(Save(f, path, "new", {{1, Bytes{0xBB}}}));
    // Save calls Close after the failed Create, and the reason must still be readable then.
    EXPECT_EQ(RecordFileProbe::lastError(f), "cannot lock " + path + ": locked by another process");
    ::close(fd);
    ExpectPreviousIntact();
    // The same object opens the file once the lock is gone, so the earlier refusals leave no trace
    // in it.
    EXPECT_EQ(f.Open(path, "old").code(), MessageId::None);
}

// Readers share the file; a reader waits for a writer that is about to finish.
TEST_F(SafeSaveTest, ReadersShareTheFileAndWaitForAWriter) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_SH), 0);
    RecordFile f(random);
    // With no waiting allowed, Open succeeds only if its own lock is compatible with the shared
    // one held by fd.
    RecordFileProbe::setLockWait(f, 0);
    EXPECT_EQ(f.Open(path, "old").code(), MessageId::None) << RecordFileProbe::lastError(f);
    (void)f.Close();

    // Turns the shared lock on fd into an exclusive one. Without LOCK_NB this call waits for other
    // holders, so f is closed first.
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    // The thread plays the writer: closing fd releases the exclusive lock after 150 ms. The test
    // must not close fd itself.
    std::thread writer([fd] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        ::close(fd);
    });
    // Must be clearly longer than the writer holds the lock, or Open would give up too early.
    RecordFileProbe::setLockWait(f, 3000);
    EXPECT_EQ(f.Open(path, "old").code(), MessageId::None) << RecordFileProbe::lastError(f);
    // Destroying a std::thread that was not joined ends the process.
    writer.join();
}

// Special files are refused at once instead of read (a FIFO would hang the
// reader forever), and so is a file larger than the caller allows.
TEST_F(SafeSaveTest, OnlyARegularFileOfAllowedSizeIsOpened) {
    const std::string fifo = dir.file("fifo.bvp");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    RecordFile f(random);
    EXPECT_EQ(f.Open(fifo, "old").code(), MessageId::FileOpenError);
    EXPECT_EQ(RecordFileProbe::lastError(f), "cannot open " + fifo + ": not a regular file (a FIFO)");
    EXPECT_EQ(f.Open(dir.path().string(), "old").code(), MessageId::FileOpenError);
    // Saving onto a FIFO is refused with the same text as opening one.
    EXPECT_FALSE(Save(f, fifo, "new", {{1, Bytes{0xBB}}}));
    EXPECT_EQ(RecordFileProbe::lastError(f), "cannot open " + fifo + ": not a regular file (a FIFO)");

    // The file from SetUp has 104 bytes, so 103 is just too small and 104 just enough: the limit
    // is inclusive. Too large a file counts as a format error, not as a failure to open.
    f.setSizeLimit(103);
    EXPECT_EQ(f.Open(path, "old").code(), MessageId::FileFormatError);
    EXPECT_EQ(RecordFileProbe::lastError(f), path + ": too large (104 bytes, at most 103)");
    f.setSizeLimit(104);
    EXPECT_EQ(f.Open(path, "old").code(), MessageId::None);
}

}  // namespace
}  // namespace brevon
