#pragma once
#ifndef BREVON_LAYER_USES_TOKEN
#error "this target's layer may not use token/ (cmake/BrevonLayers.cmake)"
#endif
// One conversation step with a token, shared by the main window's session and
// the programming session: the session state, the open in the clear, a
// protected request, the close, and the classification of what came back
// into one failure kind. Each session turns a kind into its own message.
#include <cstdint>
#include <string>

#include "token/library.h"
#include "token/random.h"

namespace brevon {

struct TokenSession {
    void* tokenHandle = nullptr;
    uint32_t sequenceNumber = 0;
    uint8_t requestData[16]{};
    uint8_t requestControl[16]{};
    uint32_t replyCounter = 0;
    uint8_t replyData[16]{};
    uint8_t replyControl[16]{};
    uint32_t lastStatus = 0;
    uint8_t sessionKey[16]{};

    void clearBlocks();
    ~TokenSession();  // wipes the key and blocks
};

// What went wrong in one step, first by the library's status, then by the reply.
enum class ExchangeFailure : uint8_t {
    None,
    Hardware,           // library status 0x500
    Access,             // 0x700
    Busy,               // 0x800
    LibraryError,       // any other library failure
    CounterInClear,     // an open reply that came with a reply counter
    NotAuthenticated,   // a protected reply with counter 0: the token could not authenticate the request
    BadCheckField,      // the reply's check field does not verify
    Damaged,            // status byte 0x13
    WrongPassword,      // 0x31
    NotAllowed,         // 0x32
    Exhausted,          // 0x33
    OtherReplyStatus,   // any other status byte but 0
};

ExchangeFailure ClassifyLibraryStatus(uint32_t status);
ExchangeFailure ClassifyReplyStatus(uint8_t statusByte);

// BRVN_StartSession(handle, 1): Access for 0x700, LibraryError for any other failure.
ExchangeFailure StartLibrarySession(const TokenLibraryTable& library, TokenSession& session);

// The session open, in the clear (no key exists yet): blocks zeroed, sequence
// number 0, our random block, the password index, the check field. Judges the
// library status, a reply counter (must be 0) and the check field; the
// proposal (reply control byte 1) and then the status byte are the caller's.
ExchangeFailure SendSessionOpen(const TokenLibraryTable& library, TokenSession& session, RandomSource& random,
                                uint8_t passwordIndex);

// After an accepted open: the session key from the two passwords and both
// random blocks, and the first sequence number from the tick count.
void EstablishSession(TokenSession& session, const uint8_t programPassword[16], const uint8_t tokenPassword[16],
                      uint32_t tick);

// The request the caller put into the request blocks: sequence number up by
// one, check field, keystream, talk; the keystream comes off the reply
// whatever the status, before anything in it is looked at. Judged in order:
// library status, reply counter (0 is NotAuthenticated), check field, status byte.
ExchangeFailure ProtectedExchange(const TokenLibraryTable& library, TokenSession& session);

// For a step that failed on a library status no message names (the token
// gone mid-exchange, 0x600): " (" + the library's own text for it + ")", to
// follow "Wystąpił nierozpoznany błąd!". Empty for every other failure.
std::string LibraryStatusNote(ExchangeFailure failure, uint32_t status);
// The same words bare ("Brevon nie podłączony"), or empty.
std::string LibraryStatusWords(ExchangeFailure failure, uint32_t status);

// The close request under the keystream; the library status. The reply is
// neither decrypted nor examined.
uint32_t SendSessionClose(const TokenLibraryTable& library, TokenSession& session);

// A request outside any session (the format request): sent as it is, with
// sequence number 0, and logged. Returns the library status.
uint32_t TalkInClear(const TokenLibraryTable& library, void* handle, uint32_t timeout, const uint8_t requestData[16],
                     const uint8_t requestControl[16], uint32_t* replyCounter, uint8_t replyData[16],
                     uint8_t replyControl[16]);

}  // namespace brevon
