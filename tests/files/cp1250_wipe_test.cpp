// The file password's conversion to Windows-1250 leaves nothing of it in
// freed memory: not the decoded characters, not the bytes made so far when
// a character is refused, not the refused character it names.
#include <gtest/gtest.h>

#include <string>

#include "files/cp1250.h"
#include "support/freed_memory_watch.h"

BREVON_FREED_MEMORY_WATCH_OPERATORS();

namespace brevon {
namespace {

struct Case {
    const char* what;
    std::string utf8;  // the password: "Żółw-Hasło-" then the case's ending
    bool accepted;
};

TEST(Cp1250Wipe, NoFreedBlockHoldsThePasswordInAnyForm) {
    // The forms: the first four characters decoded (a 4-byte character every
    // 24 bytes, as the decoder's records lie), the Windows-1250 bytes, the UTF-8.
    const char32_t decoded[4] = {U'Ż', U'ó', U'ł', U'w'};
    using test::FreedMemoryWatch;
    FreedMemoryWatch::clear();
    const size_t decodedForm = FreedMemoryWatch::watchForSpread(decoded, sizeof decoded, sizeof decoded[0], 24);
    const size_t cp1250Form = FreedMemoryWatch::watchFor("\xAF\xF3\xB3w-Has", 8);
    const size_t typedForm = FreedMemoryWatch::watchFor("Żółw-Hasło", 8);

    const Case cases[] = {
        {"accepted", "Żółw-Hasło-zażółć gęślą jaźń 0123456789", true},
        {"refused near the end (a character outside the code page)", "Żółw-Hasło-zażółć gęślą jaźń 012345678п", false},
        {"refused near the end (not UTF-8)", "Żółw-Hasło-zażółć gęślą jaźń 012345678\xC5", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FreedMemoryWatch::start();
        {
            platform::SecureString bad;
            const auto out = Utf8ToCp1250(c.utf8, &bad);
            EXPECT_EQ(out.has_value(), c.accepted);
        }
        FreedMemoryWatch::stop();
        EXPECT_EQ(FreedMemoryWatch::found(decodedForm), 0) << "the decoded characters";
        EXPECT_EQ(FreedMemoryWatch::found(cp1250Form), 0) << "the Windows-1250 bytes";
        EXPECT_EQ(FreedMemoryWatch::found(typedForm), 0) << "the password as typed";
    }
}

}  // namespace
}  // namespace brevon
