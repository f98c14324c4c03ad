#pragma once
// The token library seam: six entry points reached only through a table. The
// default table starts with binding entries that dlopen "libbrevon.so" (bare
// name, the system's usual search) on first use; tests fill a table with fakes.
#include <cstdint>
#include <string>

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

inline constexpr uint32_t kStatusNotBound = 0xFF00;
inline constexpr const char* kTokenLibraryName = "libbrevon.so";

// Library status classes (bits 8-15) that callers single out.
inline constexpr uint32_t kStatusHardware = 0x500;
inline constexpr uint32_t kStatusNotConnected = 0x600;
inline constexpr uint32_t kStatusAccess = 0x700;
inline constexpr uint32_t kStatusBusy = 0x800;

struct TokenLibraryTable {
    BRVN_GetVersion_t BRVN_GetVersion;
    BRVN_FindToken_t BRVN_FindToken;
    BRVN_FreeToken_t BRVN_FreeToken;
    BRVN_StartSession_t BRVN_StartSession;
    BRVN_Talk_t BRVN_Talk;
    BRVN_EndSession_t BRVN_EndSession;
};

// The program's table; every slot starts at its binding entry.
TokenLibraryTable& DefaultTokenLibrary();

// Loads the library if needed and fills the default table's slots in order;
// 0 or kStatusNotBound (slots found before a missing name keep their address).
uint32_t BindTokenLibrary();

// True and the text when the status is an error, false (text untouched) when not.
bool TokenStatusText(uint32_t status, std::string& text);

// Start-up check shared by the GUI and the CLI: empty when usable, else the
// message ("Błąd otwarcia biblioteki..." or "Niepoprawna wersja biblioteki...").
std::string CheckTokenLibrary(const TokenLibraryTable& lib);

// Where the dynamic linker found the default table's library; empty while it
// is not loaded.
std::string TokenLibraryPath();

// One line for --version: the library's three version numbers and the file it
// was loaded from, or why no library could be bound. It names the file so an
// operator sees at once whether the vendor's library or the simulator answers.
std::string TokenLibraryVersionText(const TokenLibraryTable& lib);

}  // namespace brevon
