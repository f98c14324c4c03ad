// The encrypted record file reader over arbitrary bytes. The first input byte
// picks how the rest becomes a file:
//   0: the rest is the file as it stands on disk;
//   1: the rest is the plaintext of the encrypted part (content blocks, then
//      the length block as given), sealed here with a correct verifier, CBC
//      and hash, so the reader gets past its checks to the stored length and
//      the record walk;
//   2: the rest is content written through the writer, which must read back
//      byte for byte.
// Bits 2-3 pick the password (empty, short, one block, just over one block).
// Every successful open is checked record by record against a plain walk of
// the content from the start, and opening must never change the file.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "files/record_file.h"
#include "fuzz_support.h"
#include "cipher/aes.h"

namespace {

using brevon::MessageId;
using brevon::RecordFile;
using brevon::Result;
using brevon::GetU32BE;
using namespace brevon::fuzz;

constexpr const char* kPasswords[] = {"", "fuzz", "sixteen-chars-pw", "seventeen-chars-p"};

// The data of the first record with the tag, walking from the start while a
// whole record header remains; nullopt where the reader must answer 1.
std::optional<std::vector<uint8_t>> ReferenceRecord(const uint8_t* content, uint32_t size, uint32_t tag,
                                                    uint32_t length) {
    uint64_t offset = 0;
    while (offset + 8 <= size) {
        const uint32_t recordLength = GetU32BE(content + offset + 4);
        if (offset + 8 + recordLength > size) return std::nullopt;
        if (GetU32BE(content + offset) == tag) {
            if (recordLength != length) return std::nullopt;
            return std::vector<uint8_t>(content + offset + 8, content + offset + 8 + length);
        }
        offset += 8 + recordLength;
    }
    return std::nullopt;
}

void CheckRecords(const RecordFile& file) {
    const uint8_t* content = file.content();
    const uint32_t size = file.contentSize();
    FUZZ_CHECK(content != nullptr || size == 0);
    // Tags to ask for: those the content holds (first few dozen), and the
    // project file's own.
    std::vector<std::pair<uint32_t, uint32_t>> asks = {
        {0x10000100, 4}, {0x10000107, 4}, {0x10000200, 17}, {0x10000300, 18}, {0x10000400, 4}, {0, 0}};
    uint64_t offset = 0;
    for (int n = 0; n < 32 && offset + 8 <= size; ++n) {
        const uint32_t tag = GetU32BE(content + offset);
        const uint32_t length = GetU32BE(content + offset + 4);
        asks.emplace_back(tag, length);
        asks.emplace_back(tag, length + 1);
        asks.emplace_back(tag, 0);
        offset += 8 + static_cast<uint64_t>(length);
    }
    std::vector<uint8_t> buffer;
    for (const auto& [tag, length] : asks) {
        // Never larger than the content: a longer record cannot exist.
        if (length > size) continue;
        buffer.assign(length + 1, 0xEE);
        const Result found = file.ReadRecord(tag, buffer.data(), length);
        const auto expected = ReferenceRecord(content, size, tag, length);
        FUZZ_CHECK(found.ok() == expected.has_value());
        FUZZ_CHECK(found.ok() || found.code() == MessageId::FileReadError);
        if (expected) FUZZ_CHECK(std::equal(expected->begin(), expected->end(), buffer.begin()));
        FUZZ_CHECK(buffer[length] == 0xEE);  // nothing written past the asked length
    }
}

// Seals a plaintext encrypted part (content blocks and length block) into a
// file the reader accepts as far as the hash goes.
std::vector<uint8_t> Seal(std::vector<uint8_t> plain, const std::string& password) {
    plain.resize(std::max<size_t>(16, (plain.size() + 15) / 16 * 16), 0);
    std::vector<uint8_t> file(56);
    for (size_t i = 0; i < 56; ++i) file[i] = static_cast<uint8_t>(0x5A ^ (i * 11));
    uint8_t key[16];
    brevon::DeriveFileKey(file.data(), password, key);
    uint8_t check[16];
    std::memcpy(check, file.data() + 16, 16);
    brevon::AesEncryptBlock(key, check);
    std::memcpy(file.data() + 32, check, 8);
    uint8_t chain[16];
    std::memcpy(chain, file.data() + 40, 16);
    uint8_t hash[16] = {};
    for (size_t offset = 0; offset < plain.size(); offset += 16) {
        uint8_t block[16];
        std::memcpy(block, plain.data() + offset, 16);
        brevon::AesEncryptBlock(block, hash);
        for (int k = 0; k < 16; ++k) block[k] ^= chain[k];
        brevon::AesEncryptBlock(key, block);
        std::memcpy(chain, block, 16);
        file.insert(file.end(), block, block + 16);
    }
    file.insert(file.end(), hash, hash + 16);
    return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t mode = data[0];
    const std::string password = kPasswords[(mode >> 2) & 3];
    const std::vector<uint8_t> rest(data + 1, data + size);
    const std::string path = ScratchFile("record.bin");
    CountingRandom random;

    std::vector<uint8_t> onDisk;
    switch (mode % 3) {
        case 0: onDisk = rest; break;
        case 1: onDisk = Seal(rest, password); break;
        default: {
            RecordFile writer(random);
            FUZZ_CHECK(writer.Create(path, password).ok());
            // Two writes, split where the input says, to vary the block boundaries.
            const size_t split = rest.empty() ? 0 : rest[0] % (rest.size() + 1);
            FUZZ_CHECK(writer.Write(rest.data(), split).ok());
            FUZZ_CHECK(writer.Write(rest.data() + split, rest.size() - split).ok());
            FUZZ_CHECK(writer.Close().ok());
            onDisk = ReadFile(path);
            FUZZ_CHECK(onDisk.size() == 88 + (rest.size() + 15) / 16 * 16);
            break;
        }
    }
    if (mode % 3 != 2) WriteFile(path, onDisk.data(), onDisk.size());

    RecordFile file(random);
    const MessageId rc = file.Open(path, password).code();
    FUZZ_CHECK(rc == MessageId::None || rc == MessageId::FileOpenError || rc == MessageId::FileFormatError ||
               rc == MessageId::WrongPassword);
    if (mode % 3 == 1) {
        // Sealed with the right password and hash: only the stored length can fail it.
        std::vector<uint8_t> plain = rest;
        plain.resize(std::max<size_t>(16, (plain.size() + 15) / 16 * 16), 0);
        const uint32_t length = GetU32BE(plain.data() + plain.size() - 16);
        const bool fits = length <= plain.size() - 16;
        FUZZ_CHECK(rc == (fits ? MessageId::None : MessageId::FileFormatError));
        if (fits) FUZZ_CHECK(std::equal(plain.begin(), plain.begin() + length, file.content()));
    }
    if (rc == MessageId::None) {
        FUZZ_CHECK(onDisk.size() >= 88 && (onDisk.size() - 88) % 16 == 0);
        FUZZ_CHECK(file.contentSize() <= onDisk.size() - 88);
        CheckRecords(file);
        if (mode % 3 == 2) {
            FUZZ_CHECK(file.contentSize() == rest.size());
            FUZZ_CHECK(std::equal(rest.begin(), rest.end(), file.content()));
        }
    } else {
        FUZZ_CHECK(mode % 3 != 2);
        FUZZ_CHECK(file.content() == nullptr && file.contentSize() == 0);
        uint8_t probe[4];
        FUZZ_CHECK(file.ReadRecord(0x10000100, probe, 4).code() == MessageId::FileReadError);
    }
    FUZZ_CHECK(file.Close().ok());
    FUZZ_CHECK(file.content() == nullptr);
    FUZZ_CHECK(ReadFile(path) == onDisk);
    return 0;
}
