// The exported C entry points of libbrevon.so: the six calls the program
// binds, plus BRVNSIM_ calls that let tests look inside. Every call works on the
// bench files under the bench's I/O lock, so several processes share tokens.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "frame/protocol.h"
#include "sim/bench.h"
#include "sim/token_engine.h"

#define BRVN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using namespace brevon::sim;
using namespace brevon;

// More plugged tokens than a host's USB tree would carry.
constexpr size_t kMaxPluggedTokens = 64;

struct Handle {
    std::string directory;
    std::string name;
    bool sessionStarted = false;
    int lockFd = -1;  // the token's session lock, once we hold it
    TokenSessionState session;
    // The token as last read or written by this handle, reused while the
    // file's text is unchanged: parsing a full token per exchange is the
    // simulator's largest cost.
    std::string cachedText;
    std::optional<SimToken> cached;
};

std::mutex gMutex;  // the library is entered from one thread, but stay safe
std::set<Handle*> gHandles;
uint32_t gTalkCount = 0;

Handle* Lookup(void* h) {
    auto* handle = static_cast<Handle*>(h);
    return gHandles.count(handle) != 0 ? handle : nullptr;
}

// Counts one call of `call` against the token's faults; returns the fault
// that fires, if any, removing it unless sticky. Sets *changed when the fault
// list must be written back.
std::optional<Fault> TakeFault(SimToken& token, FaultCall call, bool* changed) {
    std::optional<Fault> fired;
    for (auto it = token.faults.begin(); it != token.faults.end();) {
        if (it->call != call) {
            ++it;
            continue;
        }
        ++it->seen;
        *changed = true;
        const bool fires = it->sticky ? it->seen >= it->at : it->seen == it->at;
        if (fires && !fired) {
            fired = *it;
            if (!it->sticky) {
                it = token.faults.erase(it);
                continue;
            }
        }
        ++it;
    }
    return fired;
}

bool Matches(uint32_t tokenId, uint32_t id, uint8_t mask) {
    return (tokenId & 0xFFFFFF00u) == (id & 0xFFFFFF00u) && ((tokenId ^ id) & mask & 0xFFu) == 0;
}

// Loads the handle's token for a call that needs it plugged; 0 or a status.
uint32_t LoadPlugged(const Bench& bench, Handle& h, SimToken*& out) {
    std::string text;
    if (const Result read = bench.readText(h.name, text); !read) {
        h.cached.reset();
        // A vanished file is a token pulled out; one that is not a token file at all, a broken device.
        return read.code() == MessageId::SimNoToken ? kStatusNotConnected : kStatusHardware;
    }
    if (!h.cached || text != h.cachedText) {
        auto parsed = ParseToken(text, h.name);
        if (!parsed) {
            h.cached.reset();
            return kStatusHardware;  // a damaged file is a broken device
        }
        h.cached = std::move(parsed).value();
        h.cachedText = std::move(text);
    }
    if (!h.cached->plugged) return kStatusNotConnected;
    out = &*h.cached;
    return 0;
}

// Writes the handle's token back after a change.
void Store(const Bench& bench, Handle& h) {
    std::string text = SerializeToken(*h.cached);
    if (bench.writeText(h.name, text))
        h.cachedText = std::move(text);
    else h.cached.reset();
}

// Simple faults (status, unplug) on the calls other than talk; *changed when
// the token must be written back.
uint32_t ApplyCallFault(SimToken& token, FaultCall call, bool* changed) {
    const auto fault = TakeFault(token, call, changed);
    if (fault && fault->kind == FaultKind::Unplug) {
        token.plugged = false;
        return kStatusNotConnected;
    }
    if (fault && fault->kind == FaultKind::Status) return fault->value;
    return 0;
}

void EndSessionLocked(Handle& h) {
    if (!h.sessionStarted) return;
    if (h.session.open) {
        const Bench bench(h.directory);
        Bench::IoLock io(bench);
        SimToken* token = nullptr;
        if (io.held() && LoadPlugged(bench, h, token) == 0 && TokenSessionEnded(*token, h.session)) Store(bench, h);
    }
    h.session.clear();
    Bench::touchActivity(h.lockFd);
    Bench::unlockToken(h.lockFd);
    h.lockFd = -1;
    h.sessionStarted = false;
}

}  // namespace

BRVN_EXPORT uint32_t BRVN_GetVersion(uint32_t* major, uint32_t* minor, uint32_t* interface) {
    if (major == nullptr || minor == nullptr || interface == nullptr) return kStatusBadArgument;
    *major = 1;
    *minor = 0;
    *interface = 2;  // the call interface generation the program checks for
    return 0;
}

BRVN_EXPORT uint32_t BRVN_FindToken(void** handle, uint32_t /*timeout*/, uint32_t id, uint8_t idMask, uint8_t position,
                                    uint32_t* count, uint32_t* props) {
    if (handle == nullptr) return kStatusBadArgument;
    std::lock_guard guard(gMutex);
    Bench bench = Bench::Default();
    if (const Result ready = bench.ensureReady(); !ready)
        return ready.code() == MessageId::SimBenchBusy ? kStatusBusy : kStatusHardware;
    Bench::IoLock io(bench);
    if (!io.held()) return kStatusBusy;

    std::vector<SimToken> matching;
    size_t plugged = 0;
    for (const auto& name : bench.tokenNames()) {
        auto token = bench.load(name);
        if (!token || !token->plugged) continue;  // damaged files are devices that do not enumerate
        ++plugged;
        if (Matches(token->id(), id, idMask)) matching.push_back(std::move(*token));
    }
    if (plugged > kMaxPluggedTokens) return kStatusTooMany;
    // Every matching token counts the search against its find faults.
    uint32_t faultStatus = 0;
    for (auto& token : matching) {
        bool changed = false;
        const uint32_t s = ApplyCallFault(token, FaultCall::Find, &changed);
        if (changed) (void)bench.save(token);
        if (faultStatus == 0) faultStatus = s;
    }
    if (faultStatus != 0) return faultStatus;
    if (position >= matching.size()) {
        // A feeder waits for this before it plugs the next token: the program has seen the bench empty.
        if (matching.empty()) bench.markEmptySearch();
        return kStatusNotConnected;
    }

    const SimToken& token = matching[position];
    auto* h = new Handle;
    h->directory = bench.directory();
    h->name = token.name;
    gHandles.insert(h);
    *handle = h;
    if (count != nullptr && props != nullptr) {
        const uint32_t n = std::min<uint32_t>(*count, 8);
        for (uint32_t i = 0; i < n; ++i) props[i] = token.properties[i];
        *count = n;
    }
    return 0;
}

BRVN_EXPORT uint32_t BRVN_FreeToken(void* handle) {
    std::lock_guard guard(gMutex);
    Handle* h = Lookup(handle);
    if (h == nullptr) return kStatusBadArgument;
    EndSessionLocked(*h);
    gHandles.erase(h);
    delete h;
    return 0;
}

BRVN_EXPORT uint32_t BRVN_StartSession(void* handle, uint32_t /*value*/) {
    std::lock_guard guard(gMutex);
    Handle* h = Lookup(handle);
    if (h == nullptr) return kStatusBadArgument;
    const Bench bench(h->directory);
    {
        Bench::IoLock io(bench);
        if (!io.held()) return kStatusBusy;
        SimToken* token = nullptr;
        if (const uint32_t s = LoadPlugged(bench, *h, token); s != 0) return s;
        bool changed = false;
        const uint32_t s = ApplyCallFault(*token, FaultCall::Start, &changed);
        if (changed) Store(bench, *h);
        if (s != 0) return s;
    }
    if (h->sessionStarted) return 0;
    h->sessionStarted = true;
    // A token held by another process is reported by the first talk (0x800),
    // where the program names it; the lock is tried again there.
    const auto lock = bench.tryLockToken(h->name);
    h->lockFd = lock ? *lock : -1;
    Bench::touchActivity(h->lockFd);
    return 0;
}

namespace {

// The token's own lock, taken by the first talk when StartSession could not
// have it: 0, or the status that says why the token cannot be talked to.
uint32_t HoldTokenLock(const Bench& bench, Handle& h) {
    if (h.lockFd >= 0) return 0;
    const auto lock = bench.tryLockToken(h.name);
    if (!lock) return lock.code() == MessageId::SimTokenBusy ? kStatusBusy : kStatusAccess;
    h.lockFd = *lock;
    return 0;
}

// The talk the token's next fault (if any) makes of this exchange: a status
// instead of a reply, an unplugged token, or the engine's answer bent.
uint32_t TalkWithFault(SimToken& token, Handle& h, uint32_t seq, const uint8_t requestData[16],
                       const uint8_t requestControl[16], uint32_t* replyCounter, uint8_t replyData[16],
                       uint8_t replyCtl[16], bool& changed) {
    const auto fault = TakeFault(token, FaultCall::Talk, &changed);
    EngineOverrides overrides;
    // A recorded conversation is answered the same again (tests' transcripts): the token's random bytes from a seed.
    if (const char* seed = std::getenv("BREVON_SIM_FIXED_RANDOM"); seed != nullptr && *seed != '\0')
        overrides.fixedRandom = std::strtoull(seed, nullptr, 0);
    if (fault) {
        switch (fault->kind) {
            case FaultKind::Status: return fault->value;
            case FaultKind::Unplug: token.plugged = false; return kStatusNotConnected;
            case FaultKind::StatusByte: overrides.statusByte = static_cast<uint8_t>(fault->value); break;
            case FaultKind::Proposal: overrides.proposal = static_cast<uint8_t>(fault->value); break;
            default: break;
        }
    }
    const TalkResult r =
        TokenTalk(token, h.session, seq, requestData, requestControl, *replyCounter, replyData, replyCtl, overrides);
    changed |= r.changed;
    if (fault && fault->kind == FaultKind::BadCheck) replyCtl[15] ^= 0x5A;
    if (fault && fault->kind == FaultKind::ReplyCounter) *replyCounter = fault->value;
    return r.status;
}

// One talk under the library's and the bench's locks; *latency receives the
// bench's per-exchange latency, which the caller waits out after the locks
// are released so other processes' tokens are not held up.
uint32_t TalkLocked(void* handle, uint32_t seq, const uint8_t reqData[16], const uint8_t reqCtl[16],
                    uint32_t* replyCounter, uint8_t replyData[16], uint8_t replyCtl[16], uint32_t* latency) {
    if (reqData == nullptr || reqCtl == nullptr || replyCounter == nullptr || replyData == nullptr ||
        replyCtl == nullptr)
        return kStatusBadArgument;
    // Taken first, so a caller that reuses its request blocks for the reply still gets its request read.
    uint8_t requestData[16];
    uint8_t requestControl[16];
    std::memcpy(requestData, reqData, 16);
    std::memcpy(requestControl, reqCtl, 16);
    // Every way out leaves defined outputs: the program decrypts them before it looks at the status.
    *replyCounter = 0;
    std::memset(replyData, 0, 16);
    std::memset(replyCtl, 0, 16);
    std::lock_guard guard(gMutex);
    ++gTalkCount;
    Handle* h = Lookup(handle);
    if (h == nullptr) return kStatusBadArgument;
    if (!h->sessionStarted) return kStatusAccess;
    const Bench bench(h->directory);
    *latency = bench.latencyMicros();
    if (const uint32_t s = HoldTokenLock(bench, *h); s != 0) return s;
    Bench::IoLock io(bench);
    if (!io.held()) return kStatusBusy;
    SimToken* loaded = nullptr;
    if (const uint32_t s = LoadPlugged(bench, *h, loaded); s != 0) return s;
    bool changed = false;
    const uint32_t status =
        TalkWithFault(*loaded, *h, seq, requestData, requestControl, replyCounter, replyData, replyCtl, changed);
    if (changed) Store(bench, *h);
    Bench::touchActivity(h->lockFd);
    return status;
}

}  // namespace

BRVN_EXPORT uint32_t BRVN_Talk(void* handle, uint32_t /*timeout*/, uint32_t seq, const uint8_t reqData[16],
                               const uint8_t reqCtl[16], uint32_t* replyCounter, uint8_t replyData[16],
                               uint8_t replyCtl[16]) {
    uint32_t latency = 0;
    const uint32_t status = TalkLocked(handle, seq, reqData, reqCtl, replyCounter, replyData, replyCtl, &latency);
    if (latency > 0) {
        timespec wait{static_cast<time_t>(latency / 1000000), static_cast<long>(latency % 1000000) * 1000};
        while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
        }
    }
    return status;
}

BRVN_EXPORT uint32_t BRVN_EndSession(void* handle) {
    std::lock_guard guard(gMutex);
    Handle* h = Lookup(handle);
    if (h == nullptr) return kStatusBadArgument;
    uint32_t status = 0;
    {
        const Bench bench(h->directory);
        Bench::IoLock io(bench);
        SimToken* token = nullptr;
        if (io.held() && LoadPlugged(bench, *h, token) == 0) {
            bool changed = false;
            status = ApplyCallFault(*token, FaultCall::End, &changed);
            if (changed) Store(bench, *h);
        }
    }
    // Even a failing end releases the token: the program never retries it.
    EndSessionLocked(*h);
    return status;
}

// Handles found and not yet freed, so a test can prove every path releases its token.
BRVN_EXPORT uint32_t BRVNSIM_OpenHandleCount() {
    std::lock_guard guard(gMutex);
    return static_cast<uint32_t>(gHandles.size());
}

// Handles with a library session started and not yet ended.
BRVN_EXPORT uint32_t BRVNSIM_StartedSessionCount() {
    std::lock_guard guard(gMutex);
    return static_cast<uint32_t>(
        std::count_if(gHandles.begin(), gHandles.end(), [](const Handle* h) { return h->sessionStarted; }));
}

// BRVN_Talk calls since the library was loaded or reset.
BRVN_EXPORT uint32_t BRVNSIM_TalkCount() {
    std::lock_guard guard(gMutex);
    return gTalkCount;
}

// Drops every handle (releasing token locks, without touching token files) and the counts.
BRVN_EXPORT void BRVNSIM_Reset() {
    std::lock_guard guard(gMutex);
    for (Handle* h : gHandles) {
        h->session.clear();
        Bench::unlockToken(h->lockFd);
        delete h;
    }
    gHandles.clear();
    gTalkCount = 0;
}
