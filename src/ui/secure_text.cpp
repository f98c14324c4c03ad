/*
 * Encodes UTF-16 text as UTF-8 by hand, one character at a time, into a SecureString reserved for
 * the worst case.
 */
#include "ui/secure_text.h"

namespace brevon::ui {

platform::SecureString SecureUtf8(const QString& text) {
    platform::SecureString out;
    // Three bytes at most for each UTF-16 unit (four for a pair of two): one buffer, never grown.
    out.reserve(static_cast<size_t>(text.size()) * 3);
    const QChar* units = text.constData();
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        char32_t c = units[i].unicode();
        // The bounds check comes before the look at the next unit. D83D followed by DE00 becomes
        // U+1F600, and the extra step skips the second half; a half without its partner falls to
        // the next branch.
        if (QChar::isHighSurrogate(c) && i + 1 < n && QChar::isLowSurrogate(units[i + 1].unicode())) {
            c = QChar::surrogateToUcs4(static_cast<char16_t>(c), units[i + 1].unicode());
            ++i;
        } else if (QChar::isSurrogate(c)) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            // For example U+0105 gives C4 85: 0x105 >> 6 is 4, and the low six bits are 5.
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            // U+1F600 comes out as F0 9F 98 80, four bytes against the six reserved for its two
            // units.
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

}  // namespace brevon::ui
