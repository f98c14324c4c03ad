#pragma once
#ifndef BREVON_LAYER_USES_TOKEN
#error "this target's layer may not use token/ (cmake/BrevonLayers.cmake)"
#endif
// The token library seam: six entry points reached only through a table. The
// default table dlopens "libbrevon.so" (bare name, the system's usual search)
// on first use; tests fill a table with a fake that carries its own context.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"
#include "frame/protocol.h"

extern "C" {
typedef uint32_t (*BRVN_GetVersion_t)(uint32_t*, uint32_t*, uint32_t*);
typedef uint32_t (*BRVN_FindToken_t)(void** handle, uint32_t timeout, uint32_t id, uint8_t idMask, uint8_t position,
                                     uint32_t* count, uint32_t* props);
typedef uint32_t (*BRVN_FreeToken_t)(void* handle);
typedef uint32_t (*BRVN_StartSession_t)(void* handle, uint32_t value);
typedef uint32_t (*BRVN_Talk_t)(void* handle, uint32_t timeout, uint32_t seq, const uint8_t reqData[16],
                                const uint8_t reqCtl[16], uint32_t* replyCounter, uint8_t replyData[16],
                                uint8_t replyCtl[16]);
typedef uint32_t (*BRVN_EndSession_t)(void* handle);
}

namespace brevon {

inline constexpr const char* kTokenLibraryName = "libbrevon.so";

// The six entry points as the library exports them, as dlsym finds them.
struct TokenEntryPoints {
    BRVN_GetVersion_t BRVN_GetVersion = nullptr;
    BRVN_FindToken_t BRVN_FindToken = nullptr;
    BRVN_FreeToken_t BRVN_FreeToken = nullptr;
    BRVN_StartSession_t BRVN_StartSession = nullptr;
    BRVN_Talk_t BRVN_Talk = nullptr;
    BRVN_EndSession_t BRVN_EndSession = nullptr;
};

// The seam every token call goes through: six slots that each receive the
// table's context first, so a fake (or a wrapper that times or records the
// calls) keeps its state in its own object rather than in globals. The
// member functions under the library's names are how the program calls it;
// all but BRVN_Talk write their debug-log line here (a talk's opcode is only
// known in the clear to the exchange that sends it, which logs it).
struct TokenLibraryTable {
    void* context = nullptr;
    uint32_t (*getVersion)(void* context, uint32_t* major, uint32_t* minor, uint32_t* interface) = nullptr;
    uint32_t (*findToken)(void* context, void** handle, uint32_t timeout, uint32_t id, uint8_t idMask,
                          uint8_t position, uint32_t* count, uint32_t* props) = nullptr;
    uint32_t (*freeToken)(void* context, void* handle) = nullptr;
    uint32_t (*startSession)(void* context, void* handle, uint32_t value) = nullptr;
    uint32_t (*talk)(void* context, void* handle, uint32_t timeout, uint32_t seq, const uint8_t reqData[16],
                     const uint8_t reqCtl[16], uint32_t* replyCounter, uint8_t replyData[16],
                     uint8_t replyCtl[16]) = nullptr;
    uint32_t (*endSession)(void* context, void* handle) = nullptr;

    uint32_t BRVN_GetVersion(uint32_t* major, uint32_t* minor, uint32_t* interface) const;
    uint32_t BRVN_FindToken(void** handle, uint32_t timeout, uint32_t id, uint8_t idMask, uint8_t position,
                            uint32_t* count, uint32_t* props) const;
    uint32_t BRVN_FreeToken(void* handle) const;
    uint32_t BRVN_StartSession(void* handle, uint32_t value) const;
    uint32_t BRVN_Talk(void* handle, uint32_t timeout, uint32_t seq, const uint8_t reqData[16],
                       const uint8_t reqCtl[16], uint32_t* replyCounter, uint8_t replyData[16],
                       uint8_t replyCtl[16]) const;
    uint32_t BRVN_EndSession(void* handle) const;
};

// A table whose context is `impl`, an object with the six entry points as
// members under the library's names (a fake, a wrapper, TokenEntryPoints);
// `impl` must outlive the table.
template <typename Impl>
TokenLibraryTable TableOver(Impl& impl) {
    TokenLibraryTable t;
    t.context = const_cast<void*>(static_cast<const void*>(&impl));
    t.getVersion = [](void* c, uint32_t* a, uint32_t* b, uint32_t* d) {
        return static_cast<Impl*>(c)->BRVN_GetVersion(a, b, d);
    };
    t.findToken = [](void* c, void** h, uint32_t to, uint32_t id, uint8_t m, uint8_t p, uint32_t* n, uint32_t* pr) {
        return static_cast<Impl*>(c)->BRVN_FindToken(h, to, id, m, p, n, pr);
    };
    t.freeToken = [](void* c, void* h) { return static_cast<Impl*>(c)->BRVN_FreeToken(h); };
    t.startSession = [](void* c, void* h, uint32_t v) { return static_cast<Impl*>(c)->BRVN_StartSession(h, v); };
    t.talk = [](void* c, void* h, uint32_t to, uint32_t seq, const uint8_t rd[16], const uint8_t rc[16],
                uint32_t* counter, uint8_t pd[16], uint8_t pc[16]) {
        return static_cast<Impl*>(c)->BRVN_Talk(h, to, seq, rd, rc, counter, pd, pc);
    };
    t.endSession = [](void* c, void* h) { return static_cast<Impl*>(c)->BRVN_EndSession(h); };
    return t;
}

// A table over plain entry points (a library bound by hand); `entries` must
// outlive the table.
inline TokenLibraryTable EntryPointTable(const TokenEntryPoints& entries) { return TableOver(entries); }

// The program's table; each entry point binds the library on its first use.
TokenLibraryTable& DefaultTokenLibrary();

// Loads the library if needed and looks the six names up in order; 0 or
// kStatusNotBound (names found before a missing one stay bound and answer).
uint32_t BindTokenLibrary();

// Which of the six entry points (in the order above) the default table has
// bound into the loaded library.
std::array<bool, 6> BoundTokenEntryPoints();

// The status's text when it is an error, nothing when it is not.
std::optional<std::string> TokenStatusText(uint32_t status);

// Start-up check shared by the GUI and the CLI: ok when usable, else
// LibraryOpenFailed or LibraryWrongVersion with its message ("Błąd otwarcia
// biblioteki..." or "Niepoprawna wersja biblioteki...").
Result CheckTokenLibrary(const TokenLibraryTable& lib);

// Where the dynamic linker found the default table's library; empty while it
// is not loaded.
std::string TokenLibraryPath();

// One line for --version: the library's three version numbers and the file it
// was loaded from, or why no library could be bound. It names the file so an
// operator sees at once whether the vendor's library or the simulator answers.
std::string TokenLibraryVersionText(const TokenLibraryTable& lib);

}  // namespace brevon
