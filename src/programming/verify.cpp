#include "programming/verify.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <optional>
#include <span>
#include <utility>

#include "cipher/aes.h"
#include "frame/protocol.h"
#include "frame/settings.h"
#include "platform/platform.h"
#include "token/commands.h"
#include "token/session.h"

namespace brevon {

namespace {

// Differences named one by one in a message; the rest are counted, so a
// wholly different token still fits a message box.
constexpr size_t kNamedDifferences = 8;

// The project's passwords, looked for under the ID being verified.
class TargetView final : public PasswordTableView {
public:
    TargetView(const Project& project, uint32_t id) : project_(project), id_(id) {}
    uint32_t OwnerID() const override { return id_; }
    uint32_t PasswordTableSize() const override { return project_.properties().PasswordTableSize; }
    void GetPassRow(uint8_t index, uint8_t key[16], uint8_t& config1, uint8_t& config2) const override {
        project_.GetPassRow(index, key, config1, config2);
    }

private:
    const Project& project_;
    uint32_t id_;
};

// The project's keys with rights on one slot only: a session opened with any
// mask names exactly that slot, whatever the project says it may do, and the
// password the token proposes still brings the project's key into the
// session key. A slot beyond the project's table holds a zero key, as the
// project's unused slots do.
class SlotView final : public PasswordTableView {
public:
    SlotView(const Project& project, uint32_t id, uint8_t slot) : project_(project), id_(id), slot_(slot) {}
    uint32_t OwnerID() const override { return id_; }
    uint32_t PasswordTableSize() const override {
        return std::max<uint32_t>(project_.properties().PasswordTableSize, uint32_t{slot_} + 1);
    }
    void GetPassRow(uint8_t index, uint8_t key[16], uint8_t& config1, uint8_t& config2) const override {
        if (index < project_.properties().PasswordTableSize)
            project_.GetPassRow(index, key, config1, config2);
        else
            std::fill(key, key + 16, uint8_t{0});
        config1 = index == slot_ ? static_cast<uint8_t>(0xFF & ~BRVNPC0_TOKEN) : 0;
        config2 = index == slot_ ? 0xFF : 0;
    }

private:
    const Project& project_;
    uint32_t id_;
    uint8_t slot_;
};

std::string TableWord(Table t) {
    switch (t) {
        case Table::Memory: return std::string(MessageText(MessageId::RowWordSector));
        case Table::Counters: return std::string(MessageText(MessageId::RowWordCounter));
        case Table::Passwords: return std::string(MessageText(MessageId::RowWordPassword));
    }
    return {};
}

std::string Text(MessageId id) { return std::string(MessageText(id)); }

unsigned Count(size_t n) { return static_cast<unsigned>(n); }

uint32_t AddressableRows(uint32_t size) { return std::min(size, kMaxTableEntries); }

// Which project counter a read or a cipher command would count down.
std::optional<uint32_t> CounterWith(const Project& project, uint8_t bits1, uint8_t bits2) {
    for (uint32_t i = 0; i < AddressableRows(project.properties().CounterTableSize); ++i) {
        uint32_t value = 0;
        uint8_t c1 = 0, c2 = 0;
        project.GetCntRow(static_cast<uint8_t>(i), value, c1, c2);
        if ((c1 & bits1) != 0 || (c2 & bits2) != 0) return i;
    }
    return std::nullopt;
}

std::array<uint8_t, 2> PasswordConfig(const Project& project, uint32_t row) {
    uint8_t key[16];
    std::array<uint8_t, 2> config{};
    if (row >= project.properties().PasswordTableSize) return config;  // beyond the table: unused
    project.GetPassRow(static_cast<uint8_t>(row), key, config[0], config[1]);
    platform::SecureWipe(key, sizeof key);
    return config;
}

bool ReplyCheckVerified(const TokenSession& s) {
    const uint8_t fill = Settings().checkFieldFill;
    for (int i = 4; i < 16; ++i)
        if (s.replyControl[i] != fill) return false;
    return true;
}

// A reply the token authenticated and then refused by its status byte, as
// opposed to one that never got through: only a refusal says something about
// the row itself.
bool RefusedByToken(const TokenSession& s) {
    return s.lastStatus == 0 && s.replyCounter != 0 && s.replyControl[0] != 0 && ReplyCheckVerified(s);
}

// The same for the open, whose reply comes in the clear: the token turned
// down the password named, which says the slot is not usable on the token.
bool OpenRefusedByToken(const TokenSession& s) {
    return s.lastStatus == 0 && s.replyCounter == 0 && s.replyControl[0] != 0 && s.replyControl[0] != kReplyDamaged &&
           ReplyCheckVerified(s);
}

// The token could not authenticate the first request of a session: its keys
// of the two passwords that made the session key are not the project's.
Outcome SessionKeyFailure(uint8_t chosen, uint8_t proposed) {
    if (chosen == proposed) return Outcome::FailedMessage(MessageId::VerifyKeyNotOpening, unsigned{chosen});
    return Outcome::FailedMessage(MessageId::VerifyKeysNotOpening, unsigned{std::min(chosen, proposed)},
                                  unsigned{std::max(chosen, proposed)});
}

std::string Because(MessageId what, const std::string& why) {
    return Text(what) + ": " + why;
}

// Runs of row numbers: "0-15", "1, 3-4".
std::string Ranges(std::vector<uint32_t> rows) {
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    std::string text;
    for (size_t i = 0; i < rows.size();) {
        size_t j = i;
        while (j + 1 < rows.size() && rows[j + 1] == rows[j] + 1) ++j;
        if (!text.empty()) text += ", ";
        text += std::to_string(rows[i]);
        if (j > i) text += "-" + std::to_string(rows[j]);
        i = j + 1;
    }
    return text;
}

class Verifier {
public:
    Verifier(VerifyContext& ctx, const Project& project, uint32_t targetId)
        : ctx_(ctx),
          project_(project),
          targetId_(targetId),
          view_(project, targetId),
          session_{ctx.library, ctx.random, view_, {}} {}

    VerifyReport run();

private:
    using Build = std::function<void(TokenSession&, uint8_t row)>;
    using Judge = std::function<void(const TokenSession&, uint8_t row)>;
    // A row's request the token authenticated and refused: its status byte and the session's message.
    using Refused = std::function<void(uint8_t row, uint8_t statusByte, const std::string& message)>;

    // One session for the rows; a row the token refuses goes to `refused` and
    // the rest go on in a new session. False when the token could not be
    // talked to (report.outcome says why).
    bool readRows(CommandRights rights, const std::vector<uint32_t>& rows, const Build& build, const Judge& judge,
                  const Refused& refused);

    bool search();
    void properties();
    void fixedUnprovable();
    void counters();
    // Reads the counters read by counters() again; a counter that moved is a
    // difference worded by `moved`, and its new value the one to compare next.
    // Returns the first counter that moved, if one did.
    std::optional<uint32_t> recheck(FormatId<unsigned, unsigned> moved);
    void memory();
    void memoryRows(CommandRights rights, const std::vector<uint32_t>& rows);
    void passwords();
    void slots();
    bool probeSlot(uint8_t slot);
    // One right of a slot: the request that needs it, what the project says, and how an answer is judged.
    struct Probe {
        MessageId right;
        bool expected;
        std::function<void(TokenSession&)> build;
        std::function<void(const TokenSession&)> judge;
    };
    // The session on one slot, opened again after each refusal.
    struct SlotSession {
        SessionContext ctx;
        TokenSession s;
        bool open = false;
        bool first = false;  // no request has gone in this session yet
        uint8_t proposed = 0;
    };
    enum class ProbeStep { Next, Stopped, Failed };
    std::vector<Probe> readProbes(uint8_t slot, const std::array<uint8_t, 2>& config);
    void cipherProbes(uint8_t slot, const std::array<uint8_t, 2>& config, uint8_t (&block)[16],
                      std::vector<Probe>& probes);
    ProbeStep probeOnce(SlotSession& session, uint8_t slot, bool used, const Probe& probe, bool& grantedAny);

    void differs(Table t, uint32_t index, std::string what) {
        for (const VerifyDifference& d : report_.differences)
            if (d.table == t && d.index == index && d.what == what) return;
        report_.differences.push_back(VerifyDifference{t, index, std::move(what)});
    }
    void unprovable(Table t, uint32_t index, std::string what) {
        report_.unprovable.push_back(VerifyDifference{t, index, std::move(what)});
    }
    // What a refusal with this status byte says of a right the project does
    // not give: 0x31 says the right is missing; any other refusal says nothing.
    void refusedWithout(uint8_t status, Table t, uint32_t index, MessageId right) {
        if (status != kReplyWrongPassword)
            unprovable(t, index, Because(right, FormatMessage(MessageId::VerifyRefusalProvesNothing, unsigned{status})));
    }
    // The token's cipher under key `row` against ours: a proven key is the
    // strongest thing a check can say about a password.
    void judgeCipher(const TokenSession& s, uint8_t row, bool encrypt, const uint8_t sent[16]) {
        uint8_t key[16];
        uint8_t c1 = 0, c2 = 0;
        uint8_t expected[16];
        std::copy(sent, sent + 16, expected);
        project_.GetPassRow(row, key, c1, c2);
        if (encrypt)
            AesEncryptBlock(key, expected);
        else
            AesDecryptBlock(key, expected);
        platform::SecureWipe(key, sizeof key);
        report_.checkedSomething = true;
        if (!std::equal(expected, expected + 16, s.replyData))
            differs(Table::Passwords, row, Text(MessageId::VerifyOtherKey));
        else
            keyProven_[row] = true;
        platform::SecureWipe(expected, sizeof expected);
    }

    VerifyContext& ctx_;
    const Project& project_;
    uint32_t targetId_;
    TargetView view_;
    SessionContext session_;
    VerifyReport report_;
    std::optional<uint32_t> memoryCounter_;  // a project counter that counts memory reads
    std::optional<uint32_t> cipherCounter_;  // one that counts cipher uses
    std::vector<bool> keyProven_;
    std::array<uint32_t, 8> tokenProperties_{};
    uint32_t tokenPropertyCount_ = 0;
    std::vector<std::optional<uint32_t>> counterSeen_;  // the value each counter read gave
    bool failed_ = false;
};

bool Verifier::readRows(CommandRights rights, const std::vector<uint32_t>& rows, const Build& build,
                        const Judge& judge, const Refused& refused) {
    size_t next = 0;
    while (next < rows.size()) {
        TokenSession s;
        if (Outcome opened = OpenTokenSession(session_, s, rights.mask1, rights.mask2); !opened) {
            CloseTokenSession(session_, s);
            report_.outcome = std::move(opened);
            return false;
        }
        // The open cannot tell whether both sides derived the same key; the
        // first reply can.
        const uint8_t chosen = s.requestControl[1];
        const uint8_t proposed = s.replyControl[1];
        bool first = true;
        bool reopen = false;
        for (; next < rows.size() && !reopen; ++next, first = false) {
            const auto row = static_cast<uint8_t>(rows[next]);
            build(s, row);
            if (Outcome exchanged = TokenExchange(session_, s); !exchanged) {
                if (first && s.lastStatus == 0 && s.replyCounter == 0) {
                    CloseTokenSession(session_, s);
                    report_.outcome = SessionKeyFailure(chosen, proposed);
                    return false;
                }
                if (!RefusedByToken(s)) {
                    CloseTokenSession(session_, s);
                    report_.outcome = std::move(exchanged);
                    return false;
                }
                refused(row, s.replyControl[0], exchanged.message());
                reopen = true;  // after a failed exchange the session is closed, as everywhere else
            } else {
                judge(s, row);
            }
            ctx_.ui.processEvents();
        }
        CloseTokenSession(session_, s);
    }
    return true;
}

// Exactly one token under the ID, before anything else: a check that never
// reached a token must not look like one that found nothing wrong.
bool Verifier::search() {
    const TokenLibraryTable& lib = ctx_.library;
    void* handle = nullptr;
    const uint32_t second = lib.BRVN_FindToken(&handle, kFindTimeout, targetId_, 0x00, 1, nullptr, nullptr);
    if (StatusClass(second) == 0) {
        if (handle != nullptr) lib.BRVN_FreeToken(handle);
        report_.outcome = Outcome::Failed(MessageId::SecondToken).at("search").withLibraryStatus(second);
        return false;
    }
    handle = nullptr;
    uint32_t props[8]{};
    uint32_t count = 8;
    if (const uint32_t found = lib.BRVN_FindToken(&handle, kFindTimeout, targetId_, 0x00, 0, &count, props);
        found != kStatusOk) {
        report_.outcome = Outcome::Failed(MessageId::TokenNotFound).at("search").withLibraryStatus(found);
        return false;
    }
    lib.BRVN_FreeToken(handle);
    tokenPropertyCount_ = std::min<uint32_t>(count, 8);
    std::copy(props, props + tokenPropertyCount_, tokenProperties_.begin());
    return true;
}

// The sizes the token reports against the project's. The ID was matched by
// the search without its lowest byte, as programming matches it.
void Verifier::properties() {
    // Properties 1-7 in the library's order.
    static constexpr MessageId kWords[7] = {MessageId::PropertyWordNvMemory,  MessageId::PropertyWordRam,
                                            MessageId::PropertyWordProtect,   MessageId::PropertyWordPasswords,
                                            MessageId::PropertyWordPasswordBits, MessageId::PropertyWordCounters,
                                            MessageId::PropertyWordCounterBits};
    const TokenProperties& ours = project_.properties();
    for (size_t i = 1; i < tokenPropertyCount_; ++i) {
        if (tokenProperties_[i] == ours[i]) continue;
        report_.differences.push_back(VerifyDifference{
            Table::Passwords, static_cast<uint32_t>(i),
            FormatMessage(MessageId::VerifyPropertyDiffers, MessageText(kWords[i - 1]).data(), tokenProperties_[i],
                          ours[i]),
            true});
    }
    if (tokenPropertyCount_ < 8)
        report_.unprovable.push_back(VerifyDifference{
            Table::Passwords, 0, FormatMessage(MessageId::VerifyPropertiesNotGiven, tokenPropertyCount_), true});
}

// What no read or cipher request can show, whatever the project says.
void Verifier::fixedUnprovable() {
    const uint32_t locks =
        AddressableRows(std::min(project_.properties().ProtectMemorySize, project_.properties().NVMemorySize));
    for (uint32_t i = 0; i < locks; ++i) unprovable(Table::Memory, i, Text(MessageId::VerifyWhatLock));
    for (uint32_t i = 0; i < AddressableRows(project_.properties().PasswordTableSize); ++i)
        unprovable(Table::Passwords, i, Text(MessageId::VerifyWhatWriteRights));
}

// Counter values, and whether each counter may be read; the rest of their
// configuration has no read command.
void Verifier::counters() {
    const uint32_t size = AddressableRows(project_.properties().CounterTableSize);
    if (size == 0) return;
    const CommandRights rights = RightsFor(Opcode::CntRead);
    if (!ChooseSessionPassword(view_, rights.mask1, rights.mask2)) {
        const std::string why = Text(MessageId::VerifyNoCounterReadPassword);
        for (uint32_t i = 0; i < size; ++i) {
            unprovable(Table::Counters, i, FormatMessage(MessageId::VerifyWhatValue, why.c_str()));
            unprovable(Table::Counters, i, Text(MessageId::VerifyWhatCounterConfigAll));
        }
        return;
    }
    const auto readable = [this](uint8_t row) {
        uint32_t value = 0;
        uint8_t c1 = 0, c2 = 0;
        project_.GetCntRow(row, value, c1, c2);
        return (c1 & BRVNCC0_READ) != 0;
    };
    std::vector<uint32_t> rows(size);
    for (uint32_t i = 0; i < size; ++i) rows[i] = i;
    failed_ = !readRows(
        rights, rows, [](TokenSession& s, uint8_t row) { BuildCommand(s, Opcode::CntRead, row); },
        [this, &readable](const TokenSession& s, uint8_t row) {
            uint32_t expected = 0;
            uint8_t c1 = 0, c2 = 0;
            project_.GetCntRow(row, expected, c1, c2);
            const uint32_t value = ReplyCounterValue(s);
            report_.checkedSomething = true;
            counterSeen_[row] = value & 0xFFFF;
            if (!readable(row))
                differs(Table::Counters, row,
                        FormatMessage(MessageId::VerifyGrantedNotInProject,
                                      MessageText(MessageId::VerifyRightCounterRead).data()));
            else if (value != (expected & 0xFFFF))
                differs(Table::Counters, row,
                        FormatMessage(MessageId::VerifyCounterDiffers, value & 0xFFFF, expected & 0xFFFF));
        },
        [this, &readable](uint8_t row, uint8_t, const std::string& message) {
            // A counter without the read right is refused, whatever the status byte: as the project says.
            if (!readable(row))
                unprovable(Table::Counters, row,
                           FormatMessage(MessageId::VerifyWhatValue,
                                         MessageText(MessageId::VerifyCounterWithoutReadRight).data()));
            else
                differs(Table::Counters, row, Text(MessageId::VerifyReadRefused) + ": " + message);
        });
    for (uint32_t i = 0; i < size; ++i) unprovable(Table::Counters, i, Text(MessageId::VerifyWhatCounterConfig));
}

std::optional<uint32_t> Verifier::recheck(FormatId<unsigned, unsigned> moved) {
    std::vector<uint32_t> rows;
    for (uint32_t i = 0; i < counterSeen_.size(); ++i)
        if (counterSeen_[i]) rows.push_back(i);
    if (rows.empty() || failed_) return std::nullopt;
    std::optional<uint32_t> first;
    failed_ = !readRows(
        RightsFor(Opcode::CntRead), rows, [](TokenSession& s, uint8_t row) { BuildCommand(s, Opcode::CntRead, row); },
        [this, moved, &first](const TokenSession& s, uint8_t row) {
            const uint32_t value = ReplyCounterValue(s) & 0xFFFF;
            if (value == *counterSeen_[row]) return;
            differs(Table::Counters, row, FormatMessage(moved, unsigned{*counterSeen_[row]}, unsigned{value}));
            counterSeen_[row] = value;
            if (!first) first = row;
        },
        [this](uint8_t row, uint8_t, const std::string& message) {
            // Read a moment ago, refused now: the token changed under the check.
            differs(Table::Counters, row, Text(MessageId::VerifyReadRefused) + ": " + message);
            counterSeen_[row].reset();
        });
    return first;
}

// Sector contents; the write lock has no read command.
void Verifier::memory() {
    const uint32_t size = AddressableRows(project_.properties().NVMemorySize);
    if (size == 0) return;
    const CommandRights rights = RightsFor(Opcode::MemRead);
    std::string why;
    if (memoryCounter_)
        why = FormatMessage(MessageId::VerifyReadWouldCount, *memoryCounter_);
    else if (!ChooseSessionPassword(view_, rights.mask1, rights.mask2))
        why = MessageText(MessageId::VerifyNoMemoryReadPassword);
    if (!why.empty()) {
        for (uint32_t i = 0; i < size; ++i)
            unprovable(Table::Memory, i, FormatMessage(MessageId::VerifyWhatContents, why.c_str()));
        return;
    }
    // Sector 0 alone first: a counter that counts reads shows at once, and
    // the other sectors are not read to spend it.
    for (const auto& [first, last] : {std::pair<uint32_t, uint32_t>{0, 1}, {1, size}}) {
        if (failed_ || first >= last) break;
        if (first > 0) memoryCounter_ = recheck(MessageId::VerifyCounterCountsReads);
        if (memoryCounter_) {
            for (uint32_t i = first; i < last; ++i)
                unprovable(Table::Memory, i,
                           FormatMessage(MessageId::VerifyWhatContents,
                                         FormatMessage(MessageId::VerifyReadWouldCount, *memoryCounter_).c_str()));
            break;
        }
        if (failed_) break;
        std::vector<uint32_t> rows;
        for (uint32_t i = first; i < last; ++i) rows.push_back(i);
        memoryRows(rights, rows);
    }
}

void Verifier::memoryRows(CommandRights rights, const std::vector<uint32_t>& rows) {
    failed_ = !readRows(
        rights, rows, [](TokenSession& s, uint8_t row) { BuildCommand(s, Opcode::MemRead, row); },
        [this](const TokenSession& s, uint8_t row) {
            uint8_t expected[16];
            uint8_t locked = 0;
            project_.GetMemRow(row, expected, locked);
            report_.checkedSomething = true;
            int first = -1;
            int count = 0;
            for (int b = 0; b < 16; ++b) {
                if (s.replyData[b] == expected[b]) continue;
                if (first < 0) first = b;
                ++count;
            }
            if (first >= 0) {
                std::string what = FormatMessage(MessageId::VerifyByteDiffers, first, unsigned{s.replyData[first]},
                                                 unsigned{expected[first]});
                if (count > 1) what += FormatMessage(MessageId::VerifyBytesDiffering, count);
                differs(Table::Memory, row, what);
            }
            platform::SecureWipe(expected, sizeof expected);
        },
        [this](uint8_t row, uint8_t, const std::string& message) {
            differs(Table::Memory, row, Text(MessageId::VerifyReadRefused) + ": " + message);
        });
}

// Every password named in an encryption and in a decryption: the token
// answers with the key the project holds, or refuses as the project's
// BRVNPC1_ENCRYPT_PASS / BRVNPC1_DECRYPT_PASS say it must. The first
// encryption goes alone, and the counters are read again after it.
void Verifier::passwords() {
    const uint32_t size = AddressableRows(project_.properties().PasswordTableSize);
    uint8_t block[16]{};
    bool canary = true;
    for (const Opcode command : {Opcode::Encrypt, Opcode::Decrypt}) {
        if (failed_) break;
        const bool encrypt = command == Opcode::Encrypt;
        const uint8_t bit = encrypt ? BRVNPC1_ENCRYPT_PASS : BRVNPC1_DECRYPT_PASS;
        const MessageId right = encrypt ? MessageId::VerifyRightEncryptPass : MessageId::VerifyRightDecryptPass;
        const CommandRights rights = RightsFor(command);
        uint32_t from = 0;
        while (from < size && !failed_) {
            std::string why;
            if (cipherCounter_)
                why = FormatMessage(MessageId::VerifyCipherWouldCount, *cipherCounter_);
            else if (!ChooseSessionPassword(view_, rights.mask1, rights.mask2))
                why = Text(MessageId::VerifyNoCipherPassword);
            if (!why.empty()) {
                for (uint32_t k = from; k < size; ++k) unprovable(Table::Passwords, k, Because(right, why));
                break;
            }
            const uint32_t to = canary ? from + 1 : size;
            std::vector<uint32_t> rows;
            for (uint32_t k = from; k < to; ++k) rows.push_back(k);
            failed_ = !readRows(
                rights, rows,
                [this, &block, command](TokenSession& s, uint8_t row) {
                    ctx_.random.GenerateRandomBlock(block);
                    BuildCommand(s, command, row, std::span<const uint8_t>(block, 16));
                },
                [this, &block, encrypt, bit, right](const TokenSession& s, uint8_t row) {
                    if ((PasswordConfig(project_, row)[1] & bit) == 0)
                        differs(Table::Passwords, row,
                                FormatMessage(MessageId::VerifyGrantedNotInProject, MessageText(right).data()));
                    judgeCipher(s, row, encrypt, block);
                },
                [this, bit, encrypt, right](uint8_t row, uint8_t status, const std::string& message) {
                    if ((PasswordConfig(project_, row)[1] & bit) == 0)
                        refusedWithout(status, Table::Passwords, row, right);
                    else
                        differs(Table::Passwords, row,
                                Text(encrypt ? MessageId::VerifyEncryptRefused : MessageId::VerifyDecryptRefused) +
                                    ": " + message);
                });
            if (canary && !failed_) cipherCounter_ = recheck(MessageId::VerifyCounterCountsCipher);
            canary = false;
            from = to;
        }
    }
    platform::SecureWipe(block, sizeof block);
}

// One slot: a session opened with the project's key for it, then one read
// or cipher request per right the slot's first configuration byte or its
// counter-read bit governs, each built so that nothing but the session's
// right could make a token holding the project refuse it. An answer proves
// the right; a refusal 0x31 proves it missing; any other refusal of a right
// the project does not give proves nothing. The session opening itself
// proves nothing either: a token may open one with a slot without rights and
// refuse it everything. False when the token could not be talked to.
bool Verifier::probeSlot(uint8_t slot) {
    const auto config = PasswordConfig(project_, slot);
    const bool used = config[0] != 0 || config[1] != 0;
    uint8_t block[16]{};
    std::vector<Probe> probes = readProbes(slot, config);
    cipherProbes(slot, config, block, probes);

    SlotView view(project_, targetId_, slot);
    SlotSession session{SessionContext{ctx_.library, ctx_.random, view, {}}, {}};
    bool grantedAny = false;  // some request of a session on this slot was answered
    ProbeStep step = ProbeStep::Next;
    for (const Probe& probe : probes) {
        step = probeOnce(session, slot, used, probe, grantedAny);
        if (step != ProbeStep::Next) break;
        ctx_.ui.processEvents();
    }
    if (session.open) CloseTokenSession(session.ctx, session.s);
    platform::SecureWipe(block, sizeof block);
    const bool ok = step != ProbeStep::Failed;
    // Opening alone is no back door; a slot the project leaves unused that answers a request is.
    if (ok && !used && grantedAny) differs(Table::Passwords, slot, Text(MessageId::VerifyUnusedSlotOpens));
    return ok;
}

// The reads a slot's rights govern: a memory read (unless a counter would
// count it) and a read of a counter the project lets be read, so only the
// session's right can refuse it.
std::vector<Verifier::Probe> Verifier::readProbes(uint8_t slot, const std::array<uint8_t, 2>& config) {
    std::vector<Probe> probes;
    if (project_.properties().NVMemorySize > 0) {
        if (memoryCounter_)
            unprovable(Table::Passwords, slot,
                       Because(MessageId::VerifyRightMemRead,
                               FormatMessage(MessageId::VerifyReadWouldCount, *memoryCounter_)));
        else
            probes.push_back({MessageId::VerifyRightMemRead, (config[0] & BRVNPC0_MEM_READ) != 0,
                              [](TokenSession& s) { BuildCommand(s, Opcode::MemRead, 0); }, nullptr});
    }
    std::optional<uint8_t> counter;
    for (uint32_t i = 0; i < AddressableRows(project_.properties().CounterTableSize) && !counter; ++i) {
        uint32_t value = 0;
        uint8_t c1 = 0, c2 = 0;
        project_.GetCntRow(static_cast<uint8_t>(i), value, c1, c2);
        if ((c1 & BRVNCC0_READ) != 0) counter = static_cast<uint8_t>(i);
    }
    if (counter)
        probes.push_back({MessageId::VerifyRightCntRead, (config[1] & BRVNPC1_CNT_READ) != 0,
                          [row = *counter](TokenSession& s) { BuildCommand(s, Opcode::CntRead, row); }, nullptr});
    else
        unprovable(Table::Passwords, slot,
                   Because(MessageId::VerifyRightCntRead, Text(MessageId::VerifyNoReadableCounter)));
    return probes;
}

// An encryption and a decryption under the slot's session, each naming a key
// the project lets be used that way, or a refusal could be the key's and not
// the slot's. `block` holds the random block sent, for the judge.
void Verifier::cipherProbes(uint8_t slot, const std::array<uint8_t, 2>& config, uint8_t (&block)[16],
                            std::vector<Probe>& probes) {
    const uint32_t passwordCount = AddressableRows(project_.properties().PasswordTableSize);
    for (const Opcode command : {Opcode::Encrypt, Opcode::Decrypt}) {
        const bool encrypt = command == Opcode::Encrypt;
        const MessageId right = encrypt ? MessageId::VerifyRightEncrypt : MessageId::VerifyRightDecrypt;
        const uint8_t sessionBit = encrypt ? BRVNPC0_ENCRYPT : BRVNPC0_DECRYPT;
        const uint8_t passBit = encrypt ? BRVNPC1_ENCRYPT_PASS : BRVNPC1_DECRYPT_PASS;
        if (cipherCounter_) {
            unprovable(Table::Passwords, slot,
                       Because(right, FormatMessage(MessageId::VerifyCipherWouldCount, *cipherCounter_)));
            continue;
        }
        std::optional<uint8_t> named;
        if ((config[1] & passBit) != 0) named = slot;
        for (uint32_t k = 0; k < passwordCount && !named; ++k)
            if ((PasswordConfig(project_, k)[1] & passBit) != 0) named = static_cast<uint8_t>(k);
        if (!named) {
            unprovable(Table::Passwords, slot, Text(right));
            continue;
        }
        const uint8_t key = *named;
        probes.push_back({right, (config[0] & sessionBit) != 0,
                          [this, &block, command, key](TokenSession& s) {
                              ctx_.random.GenerateRandomBlock(block);
                              BuildCommand(s, command, key, std::span<const uint8_t>(block, 16));
                          },
                          [this, &block, encrypt, key](const TokenSession& s) { judgeCipher(s, key, encrypt, block); }});
    }
}

// One probe's request, in the slot's session (opened first when none is).
// Next: go on with the next probe; Stopped: the slot can say no more (the
// token refused its session or its keys); Failed: the token could not be
// talked to, report_.outcome says why.
Verifier::ProbeStep Verifier::probeOnce(SlotSession& session, uint8_t slot, bool used, const Probe& probe,
                                        bool& grantedAny) {
    TokenSession& s = session.s;
    if (!session.open) {
        if (Outcome opened = OpenTokenSession(session.ctx, s, 0xFF, 0xFF); !opened) {
            const bool refused = OpenRefusedByToken(s);
            CloseTokenSession(session.ctx, s);
            if (!refused) {
                report_.outcome = std::move(opened);
                return ProbeStep::Failed;
            }
            if (used) differs(Table::Passwords, slot, Text(MessageId::VerifySlotRefused));
            return ProbeStep::Stopped;
        }
        session.open = true;
        session.first = true;
        session.proposed = s.replyControl[1];
    }
    probe.build(s);
    Outcome exchanged = TokenExchange(session.ctx, s);
    const bool first = std::exchange(session.first, false);
    if (exchanged) {
        grantedAny = true;
        if (probe.judge) probe.judge(s);
    } else {
        const bool wrongKeys = first && s.lastStatus == 0 && s.replyCounter == 0;
        const bool refused = !wrongKeys && RefusedByToken(s);
        const uint8_t status = s.replyControl[0];
        CloseTokenSession(session.ctx, s);
        session.open = false;
        if (wrongKeys) {
            differs(Table::Passwords, slot,
                    FormatMessage(MessageId::VerifySlotKeys, unsigned{std::min(slot, session.proposed)},
                                  unsigned{std::max(slot, session.proposed)}));
            return ProbeStep::Stopped;
        }
        if (!refused) {
            report_.outcome = std::move(exchanged);
            return ProbeStep::Failed;
        }
        if (!probe.expected) {
            refusedWithout(status, Table::Passwords, slot, probe.right);
            return ProbeStep::Next;
        }
    }
    const bool granted = exchanged.ok();
    if (granted != probe.expected)
        differs(Table::Passwords, slot,
                granted ? FormatMessage(MessageId::VerifyGrantedNotInProject, MessageText(probe.right).data())
                        : FormatMessage(MessageId::VerifyDeniedInProject, MessageText(probe.right).data()));
    return ProbeStep::Next;
}

// The project's slots, then the first one beyond its table (a token with a
// larger table may hold a preset slot there).
void Verifier::slots() {
    const uint32_t size = project_.properties().PasswordTableSize;
    for (uint32_t i = 0; i < AddressableRows(size) && !failed_; ++i) failed_ = !probeSlot(static_cast<uint8_t>(i));
    if (!failed_ && size < kMaxTableEntries) failed_ = !probeSlot(static_cast<uint8_t>(size));
}

VerifyReport Verifier::run() {
    if (!project_.exists()) {
        report_.outcome = Outcome::Failed(MessageId::VerifyNoProject);
        return report_;
    }
    if (!search()) return report_;
    memoryCounter_ = CounterWith(project_, BRVNCC0_NVMEM_READ, 0);
    cipherCounter_ = CounterWith(project_, 0, BRVNCC1_PASS);
    keyProven_.assign(AddressableRows(project_.properties().PasswordTableSize), false);
    counterSeen_.assign(AddressableRows(project_.properties().CounterTableSize), std::nullopt);
    properties();
    fixedUnprovable();
    // Counters first: should the token count a read the project does not
    // expect it to, the values are taken before our own reads could move them,
    // and read again after everything else.
    counters();
    if (!failed_) memory();
    if (!failed_) passwords();
    if (!failed_) slots();
    if (!failed_) recheck(MessageId::VerifyCounterMoved);
    for (uint32_t k = 0; k < keyProven_.size(); ++k) {
        bool different = false;
        for (const VerifyDifference& d : report_.differences)
            different = different || (d.table == Table::Passwords && d.index == k);
        if (!keyProven_[k] && !different) unprovable(Table::Passwords, k, Text(MessageId::VerifyWhatKey));
    }
    report_.completed = !failed_;
    return report_;
}

}  // namespace

VerifyReport VerifyToken(VerifyContext& ctx, const Project& project, uint32_t targetId) {
    Verifier verifier(ctx, project, targetId);
    return verifier.run();
}

std::string DescribeDifferences(const VerifyReport& report) {
    std::string text;
    const size_t n = report.differences.size();
    for (size_t i = 0; i < n && i < kNamedDifferences; ++i) {
        const VerifyDifference& d = report.differences[i];
        if (!text.empty()) text += "; ";
        if (d.property)
            text += d.what;
        else
            text += std::string(TableWord(d.table)) + " " + std::to_string(d.index) + " (" + d.what + ")";
    }
    if (n > kNamedDifferences) text += FormatMessage(MessageId::VerifyMoreDifferences, Count(n - kNamedDifferences));
    return text;
}

std::string DescribeUnprovable(const VerifyReport& report) {
    struct Group {
        Table table;
        std::string what;
        std::vector<uint32_t> rows;
        bool property;
    };
    std::vector<Group> groups;
    for (const VerifyDifference& u : report.unprovable) {
        auto it = std::find_if(groups.begin(), groups.end(),
                               [&](const Group& g) { return g.table == u.table && g.what == u.what; });
        if (it == groups.end())
            groups.push_back(Group{u.table, u.what, {u.index}, u.property});
        else
            it->rows.push_back(u.index);
    }
    std::string text;
    for (const Group& g : groups) {
        if (!text.empty()) text += "; ";
        text += g.property ? g.what : TableWord(g.table) + " " + Ranges(g.rows) + " (" + g.what + ")";
    }
    return text;
}

std::string VerifyResultText(const VerifyReport& report) {
    if (!report.completed) return report.outcome.message();
    if (!report.differences.empty()) return kVerifyDifferentPrefix + DescribeDifferences(report);
    std::string text = report.checkedSomething ? kVerifyEqualText : Text(MessageId::VerifyNothingChecked);
    if (!report.unprovable.empty()) text += Text(MessageId::VerifyUnprovable) + " " + DescribeUnprovable(report);
    return text;
}

}  // namespace brevon
