#include "token/library.h"

#include <dlfcn.h>
#include <link.h>

#include <cstdio>
#include <cstdlib>

namespace brevon {

namespace {

// Module-wide handle of the loaded library; null until the first binding loads it.
void* gLibraryHandle = nullptr;

TokenLibraryTable& Table();

// Binding entries: each binds on its first call, then calls the library's
// function of its own name. After one successful binding the slots point into
// the library and these are no longer reached.
uint32_t BindingGetVersion(uint32_t* a, uint32_t* b, uint32_t* c) {
    if (BindTokenLibrary() != 0) return kStatusNotBound;
    return Table().BRVN_GetVersion(a, b, c);
}

uint32_t BindingFindToken(void** handle, uint32_t timeout, uint32_t id, uint8_t idMask, uint8_t position,
                          uint32_t* count, uint32_t* props) {
    if (BindTokenLibrary() != 0) return kStatusNotBound;
    return Table().BRVN_FindToken(handle, timeout, id, idMask, position, count, props);
}

uint32_t BindingFreeToken(void* handle) {
    if (BindTokenLibrary() != 0) return kStatusNotBound;
    return Table().BRVN_FreeToken(handle);
}

uint32_t BindingStartSession(void* handle, uint32_t value) {
    if (BindTokenLibrary() != 0) return kStatusNotBound;
    return Table().BRVN_StartSession(handle, value);
}

uint32_t BindingTalk(void* handle, uint32_t timeout, uint32_t seq, const uint8_t reqData[16],
                     const uint8_t reqCtl[16], uint32_t* replyCounter, uint8_t replyData[16], uint8_t replyCtl[16]) {
    if (BindTokenLibrary() != 0) return kStatusNotBound;
    return Table().BRVN_Talk(handle, timeout, seq, reqData, reqCtl, replyCounter, replyData, replyCtl);
}

uint32_t BindingEndSession(void* handle) {
    if (BindTokenLibrary() != 0) return kStatusNotBound;
    return Table().BRVN_EndSession(handle);
}

TokenLibraryTable& Table() {
    static TokenLibraryTable table{BindingGetVersion, BindingFindToken,  BindingFreeToken,
                                   BindingStartSession, BindingTalk, BindingEndSession};
    return table;
}

// Looks one name up and stores it in its slot at once; false when missing.
template <typename Fn>
bool BindSlot(const char* name, Fn& slot) {
    void* address = dlsym(gLibraryHandle, name);
    if (address == nullptr) return false;
    slot = reinterpret_cast<Fn>(address);
    return true;
}

}  // namespace

TokenLibraryTable& DefaultTokenLibrary() { return Table(); }

uint32_t BindTokenLibrary() {
    if (gLibraryHandle == nullptr) {
        // Bare name on purpose: LD_LIBRARY_PATH, then our RUNPATH, then the system.
        gLibraryHandle = dlopen(kTokenLibraryName, RTLD_NOW);
        if (gLibraryHandle == nullptr) return kStatusNotBound;
    }
    TokenLibraryTable& t = Table();
    // In this order; slots found before a missing name keep their addresses.
    if (!BindSlot("BRVN_GetVersion", t.BRVN_GetVersion)) return kStatusNotBound;
    if (!BindSlot("BRVN_FindToken", t.BRVN_FindToken)) return kStatusNotBound;
    if (!BindSlot("BRVN_FreeToken", t.BRVN_FreeToken)) return kStatusNotBound;
    if (!BindSlot("BRVN_StartSession", t.BRVN_StartSession)) return kStatusNotBound;
    if (!BindSlot("BRVN_Talk", t.BRVN_Talk)) return kStatusNotBound;
    if (!BindSlot("BRVN_EndSession", t.BRVN_EndSession)) return kStatusNotBound;
    return 0;
}

bool TokenStatusText(uint32_t status, std::string& text) {
    switch (status & ~0xFFu) {
        case 0x100: return false;
        case 0x400: text = "Za dużo Brevonów"; return true;
        case 0x500: text = "Nie znaleziono portów USB"; return true;
        case 0x600: text = "Brevon nie podłączony"; return true;
        case 0x700:
        case 0x800:
        case 0x900: return false;
        default: break;
    }
    switch (status & 0xFFu) {
        case 0x11:
        case 0x12: return false;
        case 0x13: text = "Brevon uszkodzony"; return true;
        case 0x21: text = "Operacja nie obsługiwana"; return true;
        case 0x22: text = "Element poza zakresem"; return true;
        case 0x23: text = "Nie można ustanowić blokady zapisu"; return true;
        case 0x33: text = "Przekroczono dopuszczalną liczbę operacji"; return true;
        default: text = "Nie znany kod błędu"; return true;
    }
}

std::string CheckTokenLibrary(const TokenLibraryTable& lib) {
    uint32_t first = 0;
    uint32_t second = 0;
    uint32_t third = 0;
    // The texts name the file this platform looks for.
    if (lib.BRVN_GetVersion(&first, &second, &third) != 0)
        return std::string("Błąd otwarcia biblioteki \"") + kTokenLibraryName + "\"!";
    if (third != 2) return std::string("Niepoprawna wersja biblioteki \"") + kTokenLibraryName + "\"!";
    return {};
}

std::string TokenLibraryPath() {
    if (gLibraryHandle == nullptr) return {};
    link_map* map = nullptr;
    if (dlinfo(gLibraryHandle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_name == nullptr) return {};
    // The linker's name may hold "$ORIGIN/.." steps; the file's own path reads better.
    char* real = realpath(map->l_name, nullptr);
    if (real == nullptr) return map->l_name;
    std::string path = real;
    std::free(real);
    return path;
}

std::string TokenLibraryVersionText(const TokenLibraryTable& lib) {
    uint32_t first = 0;
    uint32_t second = 0;
    uint32_t third = 0;
    const uint32_t status = lib.BRVN_GetVersion(&first, &second, &third);
    const std::string name = std::string("token library ") + kTokenLibraryName;
    if (status == kStatusNotBound) return name + ": none found by the dynamic linker";
    char text[96];
    if (status != 0) {
        std::snprintf(text, sizeof text, ": version query failed (status 0x%X)", status);
        return name + text;
    }
    std::snprintf(text, sizeof text, " %u.%u.%u", first, second, third);
    std::string line = name + text;
    // Only the default table's library is the one dlopen found.
    if (&lib == &Table())
        if (const std::string path = TokenLibraryPath(); !path.empty()) line += " (" + path + ")";
    if (third != 2) line += ", unusable: interface generation 2 needed";
    return line;
}

}  // namespace brevon
