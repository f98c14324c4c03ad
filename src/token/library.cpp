#include "token/library.h"
#include "token/library_bind_error.h"

#include <dlfcn.h>
#include <link.h>

#include <cstdio>
#include <cstdlib>

#include "common/messages.h"
#include "token/debug_log.h"

namespace brevon {

namespace {

// Module-wide handle of the loaded library; null until the first binding loads it.
void* gLibraryHandle = nullptr;
// The dynamic linker's reason for the last failed binding (dlerror() is gone
// after the next dl call, so it is kept here at once).
std::string gBindError;

void NoteBindError() {
    const char* reason = dlerror();
    gBindError = reason != nullptr ? reason : "";
    LogLibraryBindFailure(kTokenLibraryName, gBindError.c_str());
}

// What the default table calls: each name stays null until it is found.
TokenEntryPoints& Bound() {
    static TokenEntryPoints entries;
    return entries;
}

// Each default entry binds the library when its own name is not bound yet
// and answers kStatusNotBound when that binding fails; a name found by an
// earlier, failed binding answers as it is.
uint32_t DefaultGetVersion(void*, uint32_t* a, uint32_t* b, uint32_t* c) {
    if (Bound().BRVN_GetVersion == nullptr && BindTokenLibrary() != 0) return kStatusNotBound;
    return Bound().BRVN_GetVersion(a, b, c);
}

uint32_t DefaultFindToken(void*, void** handle, uint32_t timeout, uint32_t id, uint8_t idMask, uint8_t position,
                          uint32_t* count, uint32_t* props) {
    if (Bound().BRVN_FindToken == nullptr && BindTokenLibrary() != 0) return kStatusNotBound;
    return Bound().BRVN_FindToken(handle, timeout, id, idMask, position, count, props);
}

uint32_t DefaultFreeToken(void*, void* handle) {
    if (Bound().BRVN_FreeToken == nullptr && BindTokenLibrary() != 0) return kStatusNotBound;
    return Bound().BRVN_FreeToken(handle);
}

uint32_t DefaultStartSession(void*, void* handle, uint32_t value) {
    if (Bound().BRVN_StartSession == nullptr && BindTokenLibrary() != 0) return kStatusNotBound;
    return Bound().BRVN_StartSession(handle, value);
}

uint32_t DefaultTalk(void*, void* handle, uint32_t timeout, uint32_t seq, const uint8_t reqData[16],
                     const uint8_t reqCtl[16], uint32_t* replyCounter, uint8_t replyData[16], uint8_t replyCtl[16]) {
    if (Bound().BRVN_Talk == nullptr && BindTokenLibrary() != 0) return kStatusNotBound;
    return Bound().BRVN_Talk(handle, timeout, seq, reqData, reqCtl, replyCounter, replyData, replyCtl);
}

uint32_t DefaultEndSession(void*, void* handle) {
    if (Bound().BRVN_EndSession == nullptr && BindTokenLibrary() != 0) return kStatusNotBound;
    return Bound().BRVN_EndSession(handle);
}

TokenLibraryTable& Table() {
    static TokenLibraryTable table{nullptr,           DefaultGetVersion, DefaultFindToken, DefaultFreeToken,
                                   DefaultStartSession, DefaultTalk,     DefaultEndSession};
    return table;
}

// Looks one name up and stores it in its slot at once; false when missing.
template <typename Fn>
bool BindSlot(const char* name, Fn& slot) {
    dlerror();
    void* address = dlsym(gLibraryHandle, name);
    if (address == nullptr) {
        NoteBindError();
        return false;
    }
    slot = reinterpret_cast<Fn>(address);
    return true;
}

}  // namespace

uint32_t TokenLibraryTable::BRVN_GetVersion(uint32_t* major, uint32_t* minor, uint32_t* interface) const {
    const uint32_t status = getVersion(context, major, minor, interface);
    LogLibraryCall("BRVN_GetVersion", status);
    return status;
}

uint32_t TokenLibraryTable::BRVN_FindToken(void** handle, uint32_t timeout, uint32_t id, uint8_t idMask,
                                           uint8_t position, uint32_t* count, uint32_t* props) const {
    const uint32_t status = findToken(context, handle, timeout, id, idMask, position, count, props);
    LogLibraryCall("BRVN_FindToken", status, position);
    return status;
}

uint32_t TokenLibraryTable::BRVN_FreeToken(void* handle) const {
    const uint32_t status = freeToken(context, handle);
    LogLibraryCall("BRVN_FreeToken", status);
    return status;
}

uint32_t TokenLibraryTable::BRVN_StartSession(void* handle, uint32_t value) const {
    const uint32_t status = startSession(context, handle, value);
    LogLibraryCall("BRVN_StartSession", status);
    return status;
}

uint32_t TokenLibraryTable::BRVN_Talk(void* handle, uint32_t timeout, uint32_t seq, const uint8_t reqData[16],
                                      const uint8_t reqCtl[16], uint32_t* replyCounter, uint8_t replyData[16],
                                      uint8_t replyCtl[16]) const {
    return talk(context, handle, timeout, seq, reqData, reqCtl, replyCounter, replyData, replyCtl);
}

uint32_t TokenLibraryTable::BRVN_EndSession(void* handle) const {
    const uint32_t status = endSession(context, handle);
    LogLibraryCall("BRVN_EndSession", status);
    return status;
}

TokenLibraryTable& DefaultTokenLibrary() { return Table(); }

uint32_t BindTokenLibrary() {
    if (gLibraryHandle == nullptr) {
        // Bare name on purpose: LD_LIBRARY_PATH, then our RUNPATH, then the system.
        gLibraryHandle = dlopen(kTokenLibraryName, RTLD_NOW);
        if (gLibraryHandle == nullptr) {
            NoteBindError();
            return kStatusNotBound;
        }
    }
    TokenEntryPoints& e = Bound();
    // In this order; names found before a missing one keep their addresses.
    if (!BindSlot("BRVN_GetVersion", e.BRVN_GetVersion)) return kStatusNotBound;
    if (!BindSlot("BRVN_FindToken", e.BRVN_FindToken)) return kStatusNotBound;
    if (!BindSlot("BRVN_FreeToken", e.BRVN_FreeToken)) return kStatusNotBound;
    if (!BindSlot("BRVN_StartSession", e.BRVN_StartSession)) return kStatusNotBound;
    if (!BindSlot("BRVN_Talk", e.BRVN_Talk)) return kStatusNotBound;
    if (!BindSlot("BRVN_EndSession", e.BRVN_EndSession)) return kStatusNotBound;
    gBindError.clear();
    return 0;
}

std::string TokenLibraryBindError() { return gBindError; }

std::array<bool, 6> BoundTokenEntryPoints() {
    const TokenEntryPoints& e = Bound();
    return {e.BRVN_GetVersion != nullptr, e.BRVN_FindToken != nullptr,    e.BRVN_FreeToken != nullptr,
            e.BRVN_StartSession != nullptr, e.BRVN_Talk != nullptr, e.BRVN_EndSession != nullptr};
}

namespace {

// The text of a status, or None for one that is not reported as an error.
MessageId StatusMessage(uint32_t status) {
    switch (StatusClass(status)) {
        case 0x100: return MessageId::None;
        case kStatusTooMany: return MessageId::StatusTooManyTokens;
        case kStatusHardware: return MessageId::StatusNoUsbPorts;
        case kStatusNotConnected: return MessageId::StatusNotConnected;
        case kStatusAccess:
        case kStatusBusy:
        case kStatusBadArgument: return MessageId::None;
        default: break;
    }
    switch (status & 0xFFu) {
        case kReplyFrameRejected:
        case 0x12: return MessageId::None;
        case kReplyDamaged: return MessageId::StatusDamaged;
        case kReplyUnknownCommand: return MessageId::StatusUnsupported;
        case kReplyOutOfRange: return MessageId::StatusOutOfRange;
        case kReplyCannotLock: return MessageId::StatusCannotLock;
        case kReplyExhausted: return MessageId::StatusExhausted;
        default: return MessageId::StatusUnknown;
    }
}

}  // namespace

std::optional<std::string> TokenStatusText(uint32_t status) {
    const MessageId id = StatusMessage(status);
    if (id == MessageId::None) return std::nullopt;
    return std::string(MessageText(id));
}

Result CheckTokenLibrary(const TokenLibraryTable& lib) {
    uint32_t first = 0;
    uint32_t second = 0;
    uint32_t third = 0;
    // The texts name the file this platform looks for.
    if (lib.BRVN_GetVersion(&first, &second, &third) != 0)
        return Result::FailMessage(MessageId::LibraryOpenFailed, kTokenLibraryName);
    if (third != 2) return Result::FailMessage(MessageId::LibraryWrongVersion, kTokenLibraryName);
    return Result::Ok();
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
    if (status == kStatusNotBound) {
        // The default table knows why; a table bound by hand has no linker to ask.
        const std::string reason = &lib == &Table() ? TokenLibraryBindError() : std::string();
        return name + ": none found by the dynamic linker" + (reason.empty() ? "" : " (" + reason + ")");
    }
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
