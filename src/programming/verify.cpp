#include "programming/verify.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>

#include "platform/platform.h"
#include "cipher/aes.h"
#include "token/commands.h"
#include "token/session.h"
#include "token/settings.h"

namespace brevon {

namespace {

// Differences named one by one in a message; the rest are counted, so a
// wholly different token still fits a message box.
constexpr size_t kNamedDifferences = 8;

// The session's messages become the report's; the caller decides how to show them.
class CapturingUi final : public UserInterface {
public:
    explicit CapturingUi(UserInterface& outer) : outer_(outer) {}
    void showMessage(const Message& message) override { last = message.text; }
    bool askYesNo(const Message&) override { return false; }
    void beep() override {}
    void processEvents() override { outer_.processEvents(); }
    std::string last;

private:
    UserInterface& outer_;
};

// The project's passwords, looked for under the ID being verified.
class TargetView final : public PasswordTableView {
public:
    TargetView(const Project& project, uint32_t id) : project_(project), id_(id) {}
    uint32_t OwnerID() const override { return id_; }
    uint32_t PasswordTableSize() const override { return project_.PasswordTableSize(); }
    void GetPassRow(uint8_t index, uint8_t key[16], uint8_t& config1, uint8_t& config2) const override {
        project_.GetPassRow(index, key, config1, config2);
    }

private:
    const Project& project_;
    uint32_t id_;
};

std::string TableWord(Table t) {
    switch (t) {
        case Table::Memory: return std::string(MessageText(MessageId::RowWordSector));
        case Table::Counters: return std::string(MessageText(MessageId::RowWordCounter));
        case Table::Passwords: return std::string(MessageText(MessageId::RowWordPassword));
    }
    return {};
}

unsigned Count(size_t n) { return static_cast<unsigned>(n); }

uint32_t AddressableRows(uint32_t size) { return std::min(size, kMaxTableEntries); }

// Which project counters a read or a cipher command would count down.
bool AnyCounterWith(const Project& project, uint8_t bits1, uint8_t bits2, uint32_t& which) {
    for (uint32_t i = 0; i < AddressableRows(project.properties.CounterTableSize); ++i) {
        uint32_t value = 0;
        uint8_t c1 = 0, c2 = 0;
        project.GetCntRow(static_cast<uint8_t>(i), value, c1, c2);
        if ((c1 & bits1) != 0 || (c2 & bits2) != 0) {
            which = i;
            return true;
        }
    }
    return false;
}

// A reply the token authenticated and then refused by its status byte, as
// opposed to one that never got through: only a refusal says something about
// the row itself.
bool RefusedByToken(const TokenSession& s) {
    if (s.lastStatus != 0 || s.replyCounter == 0 || s.replyControl[0] == 0) return false;
    const uint8_t fill = Settings().checkFieldFill;
    for (int i = 4; i < 16; ++i)
        if (s.replyControl[i] != fill) return false;  // the check field did not verify
    return true;
}

// The token could not authenticate the first request of a session: its keys
// of the two passwords that made the session key are not the project's.
std::string SessionKeyMessage(uint8_t chosen, uint8_t proposed) {
    if (chosen == proposed) return FormatMessage(MessageId::VerifyKeyNotOpening, unsigned{chosen});
    return FormatMessage(MessageId::VerifyKeysNotOpening, unsigned{std::min(chosen, proposed)},
                         unsigned{std::max(chosen, proposed)});
}

class Verifier {
public:
    Verifier(VerifyContext& ctx, const Project& project, uint32_t targetId)
        : ctx_(ctx),
          project_(project),
          view_(project, targetId),
          quiet_(ctx.ui),
          session_{ctx.library, ctx.random, quiet_, view_, ctx.caption, MessageOwner::MainWindow, {}} {}

    VerifyReport run();

private:
    using Build = std::function<void(TokenSession&, uint8_t row)>;
    using Judge = std::function<void(const TokenSession&, uint8_t row)>;

    // One session for the rows; a row the token refuses is a difference and
    // the rest go on in a new session. False when the token could not be
    // talked to (report.message says why).
    bool readRows(CommandRights rights, Table table, const std::vector<uint32_t>& rows, const Build& build,
                  const Judge& judge, MessageId refusedWhat);

    void counters();
    void memory();
    void sortPasswords();
    void passwords();

    void differs(Table t, uint32_t index, std::string what) {
        report_.differences.push_back(VerifyDifference{t, index, std::move(what)});
    }
    void unchecked(Table t, uint32_t index, std::string why) {
        report_.unchecked.push_back(VerifyDifference{t, index, std::move(why)});
    }

    VerifyContext& ctx_;
    const Project& project_;
    TargetView view_;
    CapturingUi quiet_;
    SessionContext session_;
    VerifyReport report_;
    std::vector<uint32_t> encrypted_;  // passwords proven by the token's encryption
    std::vector<uint32_t> decrypted_;  // and by its decryption
    bool failed_ = false;
};

bool Verifier::readRows(CommandRights rights, Table table, const std::vector<uint32_t>& rows, const Build& build,
                        const Judge& judge, MessageId refusedWhat) {
    size_t next = 0;
    while (next < rows.size()) {
        TokenSession s;
        if (!OpenTokenSession(session_, s, rights.mask1, rights.mask2).ok()) {
            CloseTokenSession(session_, s);
            report_.message = quiet_.last;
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
            if (!TokenExchange(session_, s).ok()) {
                if (first && s.lastStatus == 0 && s.replyCounter == 0) {
                    CloseTokenSession(session_, s);
                    report_.message = SessionKeyMessage(chosen, proposed);
                    return false;
                }
                if (!RefusedByToken(s)) {
                    CloseTokenSession(session_, s);
                    report_.message = quiet_.last;
                    return false;
                }
                differs(table, row, std::string(MessageText(refusedWhat)) + ": " + quiet_.last);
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

// Counter values; their configuration bytes have no read command.
void Verifier::counters() {
    std::vector<uint32_t> rows;
    for (uint32_t i = 0; i < AddressableRows(project_.properties.CounterTableSize); ++i) {
        uint32_t value = 0;
        uint8_t c1 = 0, c2 = 0;
        project_.GetCntRow(static_cast<uint8_t>(i), value, c1, c2);
        if ((c1 & BRVNCC0_READ) != 0)
            rows.push_back(i);
        else
            unchecked(Table::Counters, i, std::string(MessageText(MessageId::VerifyCounterWithoutReadRight)));
    }
    if (rows.empty()) return;
    const CommandRights rights = RightsFor(Opcode::CntRead);
    if (!ChooseSessionPassword(view_, rights.mask1, rights.mask2)) {
        for (uint32_t i : rows)
            unchecked(Table::Counters, i, std::string(MessageText(MessageId::VerifyNoCounterReadPassword)));
        return;
    }
    failed_ = !readRows(
        rights, Table::Counters, rows,
        [](TokenSession& s, uint8_t row) { BuildCommand(s, Opcode::CntRead, row); },
        [this](const TokenSession& s, uint8_t row) {
            uint32_t expected = 0;
            uint8_t c1 = 0, c2 = 0;
            project_.GetCntRow(row, expected, c1, c2);
            const uint32_t value = ReplyCounterValue(s);
            if (value != (expected & 0xFFFF))
                differs(Table::Counters, row,
                        FormatMessage(MessageId::VerifyCounterDiffers, value & 0xFFFF, expected & 0xFFFF));
        },
        MessageId::VerifyReadRefused);
}

// Sector contents; the write lock has no read command.
void Verifier::memory() {
    const uint32_t size = AddressableRows(project_.properties.NVMemorySize);
    if (size == 0) return;
    const CommandRights rights = RightsFor(Opcode::MemRead);
    std::string why;
    uint32_t counter = 0;
    if (AnyCounterWith(project_, BRVNCC0_NVMEM_READ, 0, counter))
        why = FormatMessage(MessageId::VerifyReadWouldCount, counter);
    else if (!ChooseSessionPassword(view_, rights.mask1, rights.mask2))
        why = MessageText(MessageId::VerifyNoMemoryReadPassword);
    if (!why.empty()) {
        for (uint32_t i = 0; i < size; ++i) unchecked(Table::Memory, i, why);
        return;
    }
    std::vector<uint32_t> rows(size);
    for (uint32_t i = 0; i < size; ++i) rows[i] = i;
    failed_ = !readRows(
        rights, Table::Memory, rows,
        [](TokenSession& s, uint8_t row) { BuildCommand(s, Opcode::MemRead, row); },
        [this](const TokenSession& s, uint8_t row) {
            uint8_t expected[16];
            uint8_t locked = 0;
            project_.GetMemRow(row, expected, locked);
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
        MessageId::VerifyReadRefused);
}

// Each password through the token's cipher: encryption where the password's
// bits allow it, else decryption.
// Which passwords can be proven, and how; known from the project alone, so
// the report names the unprovable ones even when the token cannot be reached.
void Verifier::sortPasswords() {
    const uint32_t size = AddressableRows(project_.properties.PasswordTableSize);
    uint32_t counter = 0;
    const bool counted = AnyCounterWith(project_, 0, BRVNCC1_PASS, counter);
    const CommandRights encRights = RightsFor(Opcode::Encrypt);
    const CommandRights decRights = RightsFor(Opcode::Decrypt);
    const bool canEncrypt = ChooseSessionPassword(view_, encRights.mask1, encRights.mask2).has_value();
    const bool canDecrypt = ChooseSessionPassword(view_, decRights.mask1, decRights.mask2).has_value();
    for (uint32_t i = 0; i < size; ++i) {
        uint8_t key[16];
        uint8_t c1 = 0, c2 = 0;
        project_.GetPassRow(static_cast<uint8_t>(i), key, c1, c2);
        platform::SecureWipe(key, sizeof key);
        if (!counted && canEncrypt && (c2 & BRVNPC1_ENCRYPT_PASS) != 0)
            encrypted_.push_back(i);
        else if (!counted && canDecrypt && (c2 & BRVNPC1_DECRYPT_PASS) != 0)
            decrypted_.push_back(i);
        else
            report_.unprovable.push_back(i);
    }
}

void Verifier::passwords() {
    // The block the token gets, kept per row until its reply is judged.
    uint8_t block[16]{};
    const auto prove = [this, &block](Opcode command, const std::vector<uint32_t>& rows) {
        const bool encrypt = command == Opcode::Encrypt;
        return readRows(
            RightsFor(command), Table::Passwords, rows,
            [this, &block, command](TokenSession& s, uint8_t row) {
                ctx_.random.GenerateRandomBlock(block);
                BuildCommand(s, command, row, std::span<const uint8_t>(block, 16));
            },
            [this, &block, encrypt](const TokenSession& s, uint8_t row) {
                uint8_t key[16];
                uint8_t c1 = 0, c2 = 0;
                project_.GetPassRow(row, key, c1, c2);
                if (encrypt)
                    AesEncryptBlock(key, block);
                else
                    AesDecryptBlock(key, block);
                platform::SecureWipe(key, sizeof key);
                if (!std::equal(block, block + 16, s.replyData))
                    differs(Table::Passwords, row, std::string(MessageText(MessageId::VerifyOtherKey)));
            },
            encrypt ? MessageId::VerifyEncryptRefused : MessageId::VerifyDecryptRefused);
    };
    if (!encrypted_.empty() && !prove(Opcode::Encrypt, encrypted_)) failed_ = true;
    if (!failed_ && !decrypted_.empty() && !prove(Opcode::Decrypt, decrypted_)) failed_ = true;
    platform::SecureWipe(block, sizeof block);
}

VerifyReport Verifier::run() {
    if (!project_.exists()) {
        report_.message = MessageText(MessageId::VerifyNoProject);
        return report_;
    }
    sortPasswords();
    // Counters first: should the token count a read the project does not
    // expect it to, the values are taken before our own reads could move them.
    counters();
    if (!failed_) memory();
    if (!failed_) passwords();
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
        text += std::string(TableWord(d.table)) + " " + std::to_string(d.index) + " (" + d.what + ")";
    }
    if (n > kNamedDifferences) text += FormatMessage(MessageId::VerifyMoreDifferences, Count(n - kNamedDifferences));
    return text;
}

std::string VerifyResultText(const VerifyReport& report) {
    if (!report.completed) return report.message;
    if (!report.differences.empty()) return kVerifyDifferentPrefix + DescribeDifferences(report);
    std::string text = kVerifyEqualText;
    if (!report.unprovable.empty()) {
        text += MessageText(MessageId::VerifyUnprovable);
        for (size_t i = 0; i < report.unprovable.size(); ++i)
            text += (i == 0 ? " " : ", ") + std::to_string(report.unprovable[i]);
    }
    if (!report.unchecked.empty()) {
        text += MessageText(MessageId::VerifyUnchecked);
        for (size_t i = 0; i < report.unchecked.size() && i < kNamedDifferences; ++i) {
            const VerifyDifference& u = report.unchecked[i];
            text += std::string(i == 0 ? " " : "; ") + TableWord(u.table) + " " + std::to_string(u.index) + " (" +
                    u.what + ")";
        }
        if (report.unchecked.size() > kNamedDifferences)
            text += FormatMessage(MessageId::VerifyMoreUnchecked, Count(report.unchecked.size() - kNamedDifferences));
    }
    return text;
}

}  // namespace brevon
