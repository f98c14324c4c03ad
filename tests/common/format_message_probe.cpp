// Compiled, never run, by the format_message_* tests: the control must
// compile, each FORMAT_PROBE case must be refused by the compiler because its
// arguments do not fit the catalogue text.
#include <string>

#include "common/messages.h"

namespace brevon {

std::string Probe(unsigned n, const char* s, long long big) {
#if !defined(FORMAT_PROBE)
    const FormatId<unsigned> chosen = n > 1 ? FormatId<unsigned>(MessageId::StatusLineSectorRead)
                                            : FormatId<unsigned>(MessageId::StatusLineCounterRead);
    return FormatMessage(MessageId::StatusLineSectorRead, n) + FormatMessage(MessageId::StatusLineSaved, s) +
           FormatMessage(MessageId::SeriesStarted, big, s) + FormatMessage(MessageId::WrongPassword) +
           FormatMessage(MessageId::VerifyCounterDiffers, uint16_t{1}, uint16_t{2}) + FormatMessage(chosen, n);
#elif FORMAT_PROBE == 1  // an argument too many
    return FormatMessage(MessageId::StatusLineSectorRead, n, n);
#elif FORMAT_PROBE == 2  // an argument too few
    return FormatMessage(MessageId::LineSerialWidth, s);
#elif FORMAT_PROBE == 3  // a number where the text wants a string
    return FormatMessage(MessageId::StatusLineSaved, n);
#elif FORMAT_PROBE == 4  // a string where the text wants a number
    return FormatMessage(MessageId::StatusLineSectorRead, s);
#elif FORMAT_PROBE == 5  // a signed int for %u
    return FormatMessage(MessageId::StatusLineSectorRead, static_cast<int>(n));
#elif FORMAT_PROBE == 6  // an int for %lld
    return FormatMessage(MessageId::SeriesStarted, static_cast<int>(big), s);
#elif FORMAT_PROBE == 7  // std::string for %s
    return FormatMessage(MessageId::StatusLineSaved, std::string(s));
#elif FORMAT_PROBE == 8  // an entry chosen at run time cannot be checked
    const MessageId id = n > 1 ? MessageId::StatusLineSectorRead : MessageId::StatusLineCounterRead;
    return FormatMessage(id, n);
#endif
}

}  // namespace brevon
