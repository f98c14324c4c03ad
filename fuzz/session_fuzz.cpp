// The reply handling of the main window's session, the programming session
// and the format request, through whole operations, against a token library
// whose answers come from the input.
//
// The fake library plays a token that answers correctly by default (it knows
// the project's passwords, derives the session key, protects its replies) and
// lets the input perturb every answer: library statuses of every call, the
// reply counter, the status byte, the proposal, the check field, or a reply
// made of raw input bytes. The formatted token found again plays a behaviour
// from one input byte (its memory reads and password 0's cipher answered or
// refused, which status bytes it refuses with, whether a refusal ends its
// session, where its reply counter starts); a refusal it authenticates is only
// not read back. It judges each answer the way the program must
// (an independent reading of the reply rules) and then checks the program:
// - a reply the program must refuse ends the operation as failed: at most
//   the close request follows, no further search or session start;
// - an operation that fails shows exactly one message, one that succeeds none;
// - every token handle handed out is released exactly once, and no call is
//   made with a handle that is not held;
// - the program's own requests carry intact check fields and the expected
//   time-outs, and data it reads back is the data the token sent.
#include <array>
#include <cstring>
#include <map>
#include <string>

#include "cipher/aes.h"
#include "frame/frame.h"
#include "frame/settings.h"
#include "fuzz_support.h"
#include "programming/format.h"
#include "programming/programming.h"
#include "project/new_project.h"
#include "project/project_passwords.h"
#include "project/token_operations.h"
#include "token/library.h"

namespace {

using namespace brevon;
using namespace brevon::fuzz;
using Block = std::array<uint8_t, 16>;

// FormatEnd: after the format request, until the confirmation's search;
// FormatConfirm: the confirmation, a programming session on a token that
// should answer as a freshly formatted one.
enum class Kind { Main, Programming, Format, FormatEnd, FormatConfirm, NewProject };

struct FakeState {
    Reader* in = nullptr;
    Kind kind = Kind::Main;
    const Project* project = nullptr;
    uint32_t formatTarget = 0;
    std::array<uint8_t, 5> formatPassword{};

    std::array<int, 4> slots{};  // 1 while the handle &slots[i] is held
    int held = 0;

    bool poisoned = false;  // a reply the program must refuse has been given
    int talksAfterPoison = 0;
    int findsAfterPoison = 0;
    int startsAfterPoison = 0;
    int finds = 0;
    int talks = 0;

    bool haveKey = false;
    Block key{};
    uint32_t replyCounter = 0x00ABCDEF;

    // Data the token sent in accepted replies, by opcode and index.
    std::map<std::pair<uint8_t, uint8_t>, Block> sent;
    bool formatTalked = false;
    uint32_t formatStatus = 0;

    // How the formatted token decides what the program may not rely on
    // (the simulator's TokenBehaviour, as far as the confirmation meets it),
    // one input byte read when the confirmation begins.
    uint8_t behaviour = 0;
    bool refusedInSession = false;  // the token refused a request of the open session
    bool sessionEnded = false;      // and ended the session with it: the close goes unauthenticated
};



FakeState g;

// The behaviour byte's settings.
bool FreshMemoryRefused() { return (g.behaviour & 0x01) != 0; }
bool FreshCipherRefused() { return (g.behaviour & 0x02) != 0; }  // no rights in a fresh session
// The status byte of a refusal for want of a right and of one not allowed.
uint8_t RefusalByte(bool rightMissing) {
    switch (g.behaviour >> 2 & 3) {
        case 1: return 0x32;
        case 2: return 0x31;
        default: return rightMissing ? 0x31 : 0x32;
    }
}
bool RefusalEndsSession() { return (g.behaviour & 0x10) != 0; }
bool ReplyCounterFromOne() { return (g.behaviour & 0x20) != 0; }

// Sessions opened with the formatted-token password, judged as programming's.
bool ProgrammingLike() { return g.kind == Kind::Programming || g.kind == Kind::FormatConfirm; }

int* Slot(void* handle) {
    for (auto& s : g.slots)
        if (handle == &s) return &s;
    return nullptr;
}

// A handle the program uses must be one it holds.
void CheckHeld(void* handle) {
    int* slot = Slot(handle);
    FUZZ_CHECK(slot != nullptr && *slot == 1);
}

uint32_t AnyStatus() {
    static constexpr uint32_t kStatuses[] = {0x500, 0x600, 0x700, 0x800, 0x900, 0x400, 0x01, 0x13};
    const uint8_t b = g.in->byte();
    return b < 0xF0 ? kStatuses[b % 8] : g.in->u32();
}

uint32_t FindToken(void** handle, uint32_t timeout, uint32_t, uint8_t, uint8_t position, uint32_t* count,
                   uint32_t* props) {
    FUZZ_CHECK(timeout == 10);
    // The format's own end and release are not judged; its confirmation starts with this search.
    if (g.kind == Kind::FormatEnd) {
        g.kind = Kind::FormatConfirm;
        g.behaviour = g.in->byte();
    }
    ++g.finds;
    if (g.poisoned) ++g.findsAfterPoison;
    const uint8_t b = g.in->byte();
    uint32_t status = position == 1 ? 0x600 : 0;  // one token, found
    if (b % 4 == 1) status = position == 1 ? 0 : 0x600;
    else if (b % 4 == 2) status = AnyStatus();
    else if (b % 4 == 3) status = b >> 2;  // a status with only low bits: "a second token" for position 1
    if (status == 0) {
        int* slot = nullptr;
        for (auto& s : g.slots)
            if (s == 0) slot = &s;
        FUZZ_CHECK(slot != nullptr);  // more than four handles held at once: leaked
        *slot = 1;
        ++g.held;
        *handle = slot;
        if (count != nullptr && props != nullptr) {
            const uint32_t n = std::min<uint32_t>(*count, g.kind == Kind::FormatConfirm ? 8 - g.in->byte() % 16 / 15
                                                                                         : g.in->byte() % 9);
            for (uint32_t i = 0; i < n; ++i)
                props[i] = g.kind == Kind::FormatConfirm ? g.in->byte() % 4 : g.in->flag() ? g.in->byte() : g.in->u32();
            *count = n;
            // Without all eight properties the token's tables cannot be shown empty.
            if (g.kind == Kind::FormatConfirm && n < 8) g.poisoned = true;
        }
    }
    if (g.kind != Kind::NewProject) {
        if (position == 1 && (status & ~0xFFu) == 0) g.poisoned = true;
        if (position == 0 && status != 0) g.poisoned = true;
    }
    return status;
}

uint32_t FreeToken(void* handle) {
    if (handle == nullptr) return 0x900;
    int* slot = Slot(handle);
    FUZZ_CHECK(slot != nullptr && *slot == 1);  // freed twice, or never given out
    *slot = 0;
    --g.held;
    return 0;
}

uint32_t StartSession(void* handle, uint32_t) {
    CheckHeld(handle);
    if (g.poisoned) ++g.startsAfterPoison;
    const uint8_t b = g.in->byte();
    const uint32_t status = b % 4 == 3 ? AnyStatus() : 0;
    if (status != 0) g.poisoned = true;
    g.haveKey = false;
    return status;
}

uint32_t EndSession(void* handle) {
    if (handle != nullptr) CheckHeld(handle);
    const uint8_t b = g.in->byte();
    const uint32_t status = b % 8 == 7 ? AnyStatus() : 0;
    // Only the programming session (and the format's confirmation) judges the end of the library session.
    if (ProgrammingLike() && status != 0) g.poisoned = true;
    return status;
}

uint32_t NextCounter() {
    do {
        ++g.replyCounter;
    } while ((g.replyCounter & 0xFFFFFF) == 0);
    return g.replyCounter;
}

void ProgramKeys(uint8_t programIndex, uint8_t proposal, Block& programKey, Block& tokenKey, bool& usable) {
    if (ProgrammingLike()) {
        std::copy(Settings().formattedTokenPassword.begin(), Settings().formattedTokenPassword.end(), programKey.begin());
        tokenKey = programKey;
        usable = true;
        return;
    }
    const uint32_t size = g.project->properties().PasswordTableSize;
    usable = programIndex < size && proposal < size;
    if (!usable) return;
    uint8_t c1 = 0, c2 = 0;
    g.project->GetPassRow(programIndex, programKey.data(), c1, c2);
    g.project->GetPassRow(proposal, tokenKey.data(), c1, c2);
}

uint32_t Talk(void* handle, uint32_t timeout, uint32_t seq, const uint8_t reqData[16], const uint8_t reqCtl[16],
              uint32_t* replyCounter, uint8_t replyData[16], uint8_t replyCtl[16]) {
    ++g.talks;
    if (handle != nullptr) CheckHeld(handle);
    // The close after an open that found no token goes out with no handle; a
    // library refuses it, and the program reads nothing of it.
    if (g.poisoned || handle == nullptr) {
        // Only the close may follow a refused reply; its answer is never read.
        if (g.poisoned) ++g.talksAfterPoison;
        FUZZ_CHECK(g.talksAfterPoison <= 1);
        *replyCounter = g.in->u32();
        g.in->bytes(replyData, 16);
        g.in->bytes(replyCtl, 16);
        return handle == nullptr ? 0x900 : g.in->flag() ? AnyStatus() : 0;
    }
    const uint8_t fill = Settings().checkFieldFill;
    uint8_t data[16];
    uint8_t ctl[16];
    std::memcpy(data, reqData, 16);
    std::memcpy(ctl, reqCtl, 16);

    if (g.kind == Kind::Format) {
        FUZZ_CHECK(timeout == 200 && seq == 0);
        FUZZ_CHECK(!VerifyCheckField(data, ctl, fill));
        FUZZ_CHECK(ctl[0] == 0x0F && ctl[1] == (g.formatTarget & 0xFF) && ctl[2] == 0 && ctl[3] == 0);
        FUZZ_CHECK(std::equal(g.formatPassword.begin(), g.formatPassword.end(), data));
        for (int i = 5; i < 16; ++i) FUZZ_CHECK(data[i] == 0);
        // The reply is never read: only the library status decides.
        *replyCounter = g.in->u32();
        g.in->bytes(replyData, 16);
        g.in->bytes(replyCtl, 16);
        const uint8_t b = g.in->byte();
        g.formatStatus = b % 4 == 0 ? 0x600 : b % 4 == 1 ? 0 : AnyStatus();
        g.formatTalked = true;
        // What follows confirms the format: sessions with the formatted-token
        // password, as programming's, on a token that answers as a fresh one
        // unless the input says otherwise.
        g.kind = Kind::FormatEnd;
        return g.formatStatus;
    }

    FUZZ_CHECK(g.kind != Kind::FormatEnd);  // nothing is sent between the format and its confirmation's search
    FUZZ_CHECK(timeout == 10);
    const bool open = seq == 0;
    if (!open) {
        FUZZ_CHECK(g.haveKey);
        ApplyKeystream(data, seq, g.key.data(), 0, 0);
        ApplyKeystream(ctl, seq, g.key.data(), 1, 0);
    }
    FUZZ_CHECK(!VerifyCheckField(data, ctl, fill));  // the program sends intact frames only
    const uint8_t opcode = ctl[0];
    const uint8_t index = ctl[1];
    FUZZ_CHECK(open ? opcode == 0x01 : opcode != 0x01 && opcode != 0x0F);
    const bool close = opcode == 0x02;
    // After a refusal the program closes the session, whatever the token did with it.
    if (!open) FUZZ_CHECK(!g.refusedInSession || close);
    const bool ended = g.sessionEnded;
    if (open || close) g.refusedInSession = g.sessionEnded = false;
    if (open && g.kind == Kind::FormatConfirm && ReplyCounterFromOne()) g.replyCounter = 0;
    if (ProgrammingLike() && open) FUZZ_CHECK(index == 0);
    // The confirmation only reads and uses the cipher with password 0.
    if (g.kind == Kind::FormatConfirm && !open && !close)
        FUZZ_CHECK(opcode == 0x11 || opcode == 0x31 || ((opcode == 0x21 || opcode == 0x22) && index == 0));

    // The correct answer.
    uint8_t rData[16] = {};
    uint8_t rCtl[16] = {};
    uint32_t counter = 0;
    uint32_t status = 0;
    // What a freshly formatted token answers: zero sectors (or a refusal),
    // password 0's cipher (or a refusal: a fresh session may have no rights),
    // counters that may not be read.
    uint8_t freshStatusByte = 0;
    uint8_t freshData[16] = {};
    if (open) {
        g.in->bytes(rData, 16);
        const uint32_t size = g.project->properties().PasswordTableSize;
        rCtl[1] = static_cast<uint8_t>(ProgrammingLike() ? 1 : size == 0 ? 0 : g.in->byte() % size);
    } else if (g.kind == Kind::FormatConfirm) {
        if (opcode == 0x21 || opcode == 0x22) {
            uint8_t key[16];
            std::copy(Settings().formattedTokenPassword.begin(), Settings().formattedTokenPassword.end(), key);
            std::memcpy(freshData, data, 16);
            if (opcode == 0x21)
                AesEncryptBlock(key, freshData);
            else
                AesDecryptBlock(key, freshData);
            if (FreshCipherRefused()) freshStatusByte = RefusalByte(true);
        } else if (opcode == 0x31) {
            freshStatusByte = RefusalByte(false);
        } else if (opcode == 0x11 && (FreshMemoryRefused() || FreshCipherRefused())) {
            freshStatusByte = RefusalByte(!FreshMemoryRefused());
        }
        if (!close) {
            std::memcpy(rData, freshData, 16);
            rCtl[0] = freshStatusByte;
        }
        counter = close && ended ? 0 : NextCounter();
    } else {
        if (!close) g.in->bytes(rData, 16);
        counter = NextCounter();
    }

    // What the input makes of it.
    bool raw = false;
    bool breakCheck = false;
    uint8_t breakAt = 0;
    const uint8_t mode = g.in->byte();
    switch (mode >> 4) {
        case 9: status = AnyStatus(); break;
        case 10:
            breakCheck = true;
            breakAt = g.in->byte();
            break;
        case 11: counter = g.in->flag() ? 0 : g.in->u32(); break;
        case 12: rCtl[0] = g.in->byte(); break;
        case 13: rCtl[1] = g.in->byte(); break;
        case 14: raw = true; break;
        case 15: {
            static constexpr uint8_t kNamed[] = {0x11, 0x13, 0x31, 0x32, 0x33, 0x21, 0x22, 0x23};
            rCtl[0] = kNamed[g.in->byte() % 8];
            break;
        }
        default: break;
    }
    if (raw) {
        counter = g.in->u32();
        g.in->bytes(rData, 16);
        g.in->bytes(rCtl, 16);
        if (g.in->flag()) status = AnyStatus();
    } else {
        MakeCheckField(rData, rCtl, fill);
        if (breakCheck) rCtl[4 + breakAt % 12] ^= static_cast<uint8_t>(1u << (breakAt >> 5 & 7));
        if (!open && counter != 0) {
            ApplyKeystream(rData, counter, g.key.data(), 0, 1);
            ApplyKeystream(rCtl, counter, g.key.data(), 1, 1);
        }
    }
    std::memcpy(replyData, rData, 16);
    std::memcpy(replyCtl, rCtl, 16);
    *replyCounter = counter;

    // The reply as the program must judge it.
    bool accepted = status == 0;
    uint8_t plainData[16];
    uint8_t plainCtl[16];
    std::memcpy(plainData, rData, 16);
    std::memcpy(plainCtl, rCtl, 16);
    if (open) {
        const uint32_t size = g.project->properties().PasswordTableSize;
        accepted = accepted && counter == 0 && !VerifyCheckField(plainData, plainCtl, fill) && plainCtl[0] == 0 &&
                   (ProgrammingLike() ? plainCtl[1] == 1 : plainCtl[1] < size);
    } else if (close) {
        // The main window's close is not judged at all, the programming one by its library status.
        accepted = g.kind == Kind::Main || accepted;
    } else {
        if (counter != 0) {
            ApplyKeystream(plainData, counter, g.key.data(), 0, 1);
            ApplyKeystream(plainCtl, counter, g.key.data(), 1, 1);
        }
        const bool intact = counter != 0 && !VerifyCheckField(plainData, plainCtl, fill);
        if (g.kind == Kind::FormatConfirm) {
            // A refusal the token authenticated is only not read back (the
            // session then ends), but for "damaged"; an answer is judged:
            // zeros, password 0's cipher, and no counter may answer at all.
            const bool refused = plainCtl[0] != 0 && plainCtl[0] != 0x13;
            accepted = accepted && intact && plainCtl[0] != 0x13 &&
                       (refused || (opcode != 0x31 && std::memcmp(plainData, freshData, 16) == 0));
            if (accepted && refused) {
                g.refusedInSession = true;
                g.sessionEnded = RefusalEndsSession();
                return status;
            }
        } else {
            accepted = accepted && intact && plainCtl[0] == 0;
        }
    }
    if (!accepted) {
        g.poisoned = true;
        return status;
    }
    if (open) {
        Block programKey{}, tokenKey{};
        bool usable = false;
        ProgramKeys(index, plainCtl[1], programKey, tokenKey, usable);
        FUZZ_CHECK(usable);
        DeriveSessionKey(g.key.data(), programKey.data(), data, tokenKey.data(), plainData);
        g.haveKey = true;
    } else if (!close) {
        Block b;
        std::memcpy(b.data(), plainData, 16);
        g.sent[{opcode, index}] = b;
    } else {
        g.haveKey = false;
    }
    return status;
}

const TokenEntryPoints kEntries{nullptr, FindToken, FreeToken, StartSession, Talk, EndSession};
const TokenLibraryTable kLibrary = EntryPointTable(kEntries);

class NullUi final : public UserInterface {
public:
    int messages = 0;
    std::string last;
    void showMessage(const Message& m) override {
        ++messages;
        last = m.text;
    }
    bool askYesNo(const Message&) override { return true; }
    void beep() override {}
};

class NullProgress final : public ProgressSink {
public:
    int shown = 0;
    void begin(uint32_t) override { ++shown; }
    void setPosition(uint32_t) override {}
    void end() override { --shown; }
};

class Notice final : public FormatNotice {
public:
    int shown = 0;
    void show(const std::string&) override { ++shown; }
    void hide() override { --shown; }
};

class Observer final : public ProgrammingObserver {
public:
    int finishes = 0;
    void stepSucceeded(int) override {}
    void requestDone() override {}
    void finished() override { ++finishes; }
};

Block SentFor(uint8_t opcode, uint8_t index) {
    const auto it = g.sent.find({opcode, index});
    FUZZ_CHECK(it != g.sent.end());
    return it->second;
}

void CheckRefusalsEndTheRun() {
    if (!g.poisoned) return;
    FUZZ_CHECK(g.findsAfterPoison == 0);
    FUZZ_CHECK(g.startsAfterPoison == 0);
    FUZZ_CHECK(g.talksAfterPoison <= 1);
}

void RunMain(Reader& in, Project& project, uint8_t op) {
    NullUi ui;
    NullProgress progress;
    CountingRandom random;
    TokenOperationContext ctx{kLibrary, random, ui, [] { return 0x0001E2A7u; }};
    const uint8_t rowByte = in.byte();
    uint8_t block[16];
    in.bytes(block, 16);
    uint8_t out[16];
    std::memset(out, 0x5C, sizeof out);
    uint16_t newValue = 0;
    const uint32_t mem = project.properties().NVMemorySize;
    const uint32_t cnt = project.properties().CounterTableSize;
    const uint32_t memRow = rowByte % (mem + 2);
    const uint32_t cntRow = rowByte % (cnt + 2);

    OperationOutcome o;
    switch (op % 15) {
        case 0: o = ReadAllMemory(ctx, project, progress); break;
        case 1: o = WriteAllMemory(ctx, project, progress); break;
        case 2: o = ReadAllCounters(ctx, project, progress); break;
        case 3: o = WriteAllCounters(ctx, project, progress); break;
        case 4: o = WriteAllCounterConfig(ctx, project, progress); break;
        case 5: o = ReadMemoryRow(ctx, project, memRow); break;
        case 6: o = WriteMemoryRow(ctx, project, memRow); break;
        case 7: o = ReadCounterRow(ctx, project, cntRow); break;
        case 8: o = WriteCounterRow(ctx, project, cntRow); break;
        case 9: o = WriteCounterConfigRow(ctx, project, cntRow); break;
        case 10: o = IncrementCounterRow(ctx, project, cntRow, newValue); break;
        case 11: o = DecrementCounterRow(ctx, project, cntRow, newValue); break;
        case 12: o = ReadCounterEncrypted(ctx, project, cntRow, in.byte(), out); break;
        case 13: o = EncryptBlock(ctx, project, rowByte, block, out); break;
        default: o = DecryptBlock(ctx, project, rowByte, block, out); break;
    }
    FUZZ_CHECK(g.held == 0);
    FUZZ_CHECK(progress.shown == 0);
    CheckRefusalsEndTheRun();
    // The operation shows nothing itself: its outcome carries the one message of a failure.
    FUZZ_CHECK(ui.messages == 0);
    switch (o.result) {
        case OperationResult::NotRun:
            FUZZ_CHECK(o.outcome.ok() && o.outcome.message().empty() && g.finds == 0 && g.talks == 0);
            return;
        case OperationResult::Failed:
            FUZZ_CHECK(!o.outcome.ok() && !o.outcome.message().empty());
            // Without a refused reply only a missing password can fail, before any search.
            if (!g.poisoned) FUZZ_CHECK(o.outcome.message() == "Brak właściwego hasła w tablicy!" && g.finds == 0);
            return;
        case OperationResult::Done: break;
    }
    FUZZ_CHECK(!g.poisoned);
    FUZZ_CHECK(o.outcome.ok() && o.outcome.message().empty());
    // What was read back is what the token sent.
    switch (op % 15) {
        case 0:
        case 5:
            for (uint32_t j = 0; j < mem; ++j) {
                if (op % 15 == 5 && j != memRow) continue;
                uint8_t row[16];
                uint8_t locked = 0;
                project.GetMemRow(static_cast<uint8_t>(j), row, locked);
                const Block b = SentFor(0x11, static_cast<uint8_t>(j));
                FUZZ_CHECK(std::equal(b.begin(), b.end(), row));
            }
            break;
        case 2:
        case 7:
            for (uint32_t l = 0; l < cnt; ++l) {
                if (op % 15 == 7 && l != cntRow) continue;
                uint32_t value = 0;
                uint8_t c1 = 0, c2 = 0;
                project.GetCntRow(static_cast<uint8_t>(l), value, c1, c2);
                const Block b = SentFor(0x31, static_cast<uint8_t>(l));
                FUZZ_CHECK(value == static_cast<uint32_t>(b[0] | b[1] << 8));
            }
            break;
        case 10:
        case 11: {
            const Block b = SentFor(op % 15 == 10 ? 0x32 : 0x33, static_cast<uint8_t>(cntRow));
            FUZZ_CHECK(newValue == static_cast<uint16_t>(b[0] | b[1] << 8));
            break;
        }
        case 12:
        case 13:
        case 14: {
            const uint8_t opcode = op % 15 == 12 ? 0x35 : op % 15 == 13 ? 0x21 : 0x22;
            const Block b = SentFor(opcode, static_cast<uint8_t>(op % 15 == 12 ? cntRow : rowByte));
            FUZZ_CHECK(std::equal(b.begin(), b.end(), out));
            break;
        }
        default: break;
    }
}

void RunProgramming(Project& project) {
    NullUi ui;
    Observer observer;
    CountingRandom random;
    // The stand-in's replies are random: reading back is tested against the simulator.
    ProgrammingContext ctx{kLibrary, random, ui, observer, [] { return 0x0001E2A7u; }, false};
    const ProgrammingResult r = ProgramToken(ctx, project, project.properties().OwnerID);
    FUZZ_CHECK(g.held == 0);
    CheckRefusalsEndTheRun();
    FUZZ_CHECK(r.ok() == !g.poisoned);
    FUZZ_CHECK(ui.messages == 0);
    FUZZ_CHECK(r.outcome.ok() == r.ok() && r.outcome.message().empty() == r.ok());
    FUZZ_CHECK(observer.finishes == (r.ok() ? 1 : 0));
    FUZZ_CHECK(r.outcome.step().empty() == r.ok());
}

void RunFormat(Reader& in) {
    NullUi ui;
    Notice notice;
    FormatRequest req;
    req.targetId = in.u32();
    req.mask = in.byte();
    for (auto& b : req.password) b = in.byte();
    req.caption = "BrevonEdit";
    req.reappearMs = 0;  // one search for the formatted token: the input decides whether it is there
    // The confirmation's challenges and cipher blocks from a fixed source, so a reproducer replays the same run.
    CountingRandom random;
    req.random = &random;
    g.formatTarget = req.targetId;
    g.formatPassword = req.password;
    const FormatResult result = FormatToken(kLibrary, ui, notice, req);
    const FormatOutcome outcome = result.kind;
    FUZZ_CHECK(g.held == 0);
    FUZZ_CHECK(notice.shown == 0);
    FUZZ_CHECK(ui.messages == 0);
    FUZZ_CHECK(!result.outcome.message().empty() && result.outcome.ok() == result.ok());
    if (!g.formatTalked) {
        FUZZ_CHECK(g.poisoned);
        FUZZ_CHECK(outcome != FormatOutcome::Formatted && outcome != FormatOutcome::WrongPassword &&
                   outcome != FormatOutcome::Unrecognised);
        return;
    }
    if (g.formatStatus == 0x600) {
        // Confirmed exactly when the token found again answered every probe
        // as a fresh one does; any other answer, a refused close included,
        // fails it.
        FUZZ_CHECK(outcome == (g.poisoned ? FormatOutcome::NotConfirmed : FormatOutcome::Formatted));
        FUZZ_CHECK(g.findsAfterPoison == 0 && g.startsAfterPoison == 0 && g.talksAfterPoison <= 1);
        return;
    }
    FUZZ_CHECK(!g.poisoned);
    const FormatOutcome expected =
        g.formatStatus == 0 ? FormatOutcome::WrongPassword : FormatOutcome::Unrecognised;
    FUZZ_CHECK(outcome == expected);
}

void RunNewProject(Reader& in) {
    const ResultOr<TokenProperties> read = ReadPropertiesFromToken(kLibrary, in.u32() | 1);
    FUZZ_CHECK(g.held == 0);
    FUZZ_CHECK(read.ok() == read.message().empty());  // a failure has its one message
    FUZZ_CHECK(g.finds <= 1 + kNewProjectReadTries);  // the read gives up; it never hangs
    FUZZ_CHECK(g.talks == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in(data, size);
    g = FakeState{};
    g.in = &in;

    // The project: small tables, password rights from the input.
    const uint8_t what = in.byte();
    Project project;
    const uint32_t passwords = 1 + in.byte() % 4;
    project.setProperties(TokenProperties{0x01020304, in.byte() % 5u, 1, 2, passwords, 15, in.byte() % 5u, 10});
    project.RebuildTables();
    for (uint32_t k = 0; k < passwords; ++k) {
        uint8_t key[16];
        for (int b = 0; b < 16; ++b) key[b] = static_cast<uint8_t>(0x11 * k + static_cast<uint32_t>(b));
        const uint8_t c1 = in.byte();
        const uint8_t c2 = in.byte();
        project.SetPassRow(static_cast<uint8_t>(k), key, c1, c2);
    }
    g.project = &project;

    switch (what % 4) {
        case 0:
        case 1:
            g.kind = Kind::Main;
            RunMain(in, project, static_cast<uint8_t>(what >> 2));
            break;
        case 2:
            if (what & 4) {
                g.kind = Kind::Format;
                RunFormat(in);
            } else if (what & 8) {
                g.kind = Kind::NewProject;
                RunNewProject(in);
            } else {
                g.kind = Kind::Programming;
                RunProgramming(project);
            }
            break;
        default:
            g.kind = Kind::Programming;
            RunProgramming(project);
            break;
    }
    return 0;
}
