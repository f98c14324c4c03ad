#include "line/hashing.h"

#include <openssl/evp.h>

#include <ctime>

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


}  // namespace brevon::line
