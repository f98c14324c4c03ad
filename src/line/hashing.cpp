#include "line/hashing.h"

#include <openssl/evp.h>

#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "platform/files.h"
#include "platform/text_codec.h"

namespace brevon::line {

std::string HexText(const unsigned char* data, size_t size) { return HexEncode({data, size}, HexCase::Lower); }

std::string IsoTimeUtc(int64_t unixSeconds) {
    const time_t t = static_cast<time_t>(unixSeconds);
    tm utc{};
    gmtime_r(&t, &utc);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return buffer;
}

std::string TextSha256(std::string_view text) {
    unsigned char digest[32];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha256(), nullptr);
    return HexText(digest, n);
}

std::string FileSha256(const std::string& path) {
    platform::OpenOptions options;
    options.lock = platform::FileLock::Shared;
    const platform::RegularFile file = platform::OpenRegularFile(path, options);
    if (!file.ok()) return {};
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(ctx);
        return {};
    }
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(file.fd(), buffer, sizeof buffer);
        if (got == 0) break;
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            EVP_MD_CTX_free(ctx);
            return {};
        }
        EVP_DigestUpdate(ctx, buffer, static_cast<size_t>(got));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, digest, &n);
    EVP_MD_CTX_free(ctx);
    return HexText(digest, n);
}

}  // namespace brevon::line
