// The token engine plays each behaviour setting as named: every value of
// every setting changes what a request in the frame protocol gets back, and
// the text form of a behaviour survives the token file.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "frame/frame.h"
#include "frame/protocol.h"
#include "frame/settings.h"
#include "sim/token_behaviour.h"
#include "sim/token_engine.h"
#include "sim/token_text.h"

namespace brevon::sim {
namespace {

using B = TokenBehaviour;
using Key = std::array<uint8_t, 16>;

constexpr uint32_t kId = 0x0A0B0C0D;

Key KeyOf(uint8_t slot) {
    Key k{};
    for (size_t b = 0; b < 16; ++b) k[b] = static_cast<uint8_t>(0x10 * slot + b + 1);
    return k;
}

// The program's side of the protocol, by hand, against the engine alone.
class Client {
public:
    explicit Client(SimToken& token) : token_(token) {}
    ~Client() { TokenSessionEnded(token_, session_); }

    struct Reply {
        uint32_t counter = 0;  // 0: the token could not authenticate the request
        uint8_t status = 0;
        uint8_t proposal = 0;
    };

    // Opens with `slot`, its key `key`; the token's proposed key is keyOf(proposal).
    Reply open(uint8_t slot, const Key& key, const std::function<Key(uint8_t)>& keyOf) {
        uint8_t data[16];
        uint8_t control[16]{};
        for (int i = 0; i < 16; ++i) data[i] = static_cast<uint8_t>(0xA0 + i);
        control[0] = OpcodeByte(Opcode::SessionOpen);
        control[1] = slot;
        MakeCheckField(data, control, Settings().checkFieldFill);
        uint8_t program[16];
        std::memcpy(program, data, 16);
        Reply r;
        uint8_t replyData[16], replyControl[16];
        TokenTalk(token_, session_, 0, data, control, r.counter, replyData, replyControl);
        r.status = replyControl[0];
        r.proposal = replyControl[1];
        if (r.status == 0) DeriveSessionKey(key_, key.data(), program, keyOf(r.proposal).data(), replyData);
        return r;
    }
    Reply openFresh() {
        Key ftp{};
        std::copy(Settings().formattedTokenPassword.begin(), Settings().formattedTokenPassword.end(), ftp.begin());
        return open(0, ftp, [ftp](uint8_t) { return ftp; });
    }
    Reply openProgrammed(uint8_t slot) { return open(slot, KeyOf(slot), KeyOf); }

    Reply request(Opcode op, uint8_t index, const uint8_t* payload = nullptr) {
        uint8_t data[16]{};
        uint8_t control[16]{};
        if (payload != nullptr) std::memcpy(data, payload, 16);
        control[0] = OpcodeByte(op);
        control[1] = index;
        MakeCheckField(data, control, Settings().checkFieldFill);
        ++sequence;
        ApplyKeystream(data, sequence, key_, 0, 0);
        ApplyKeystream(control, sequence, key_, 1, 0);
        Reply r;
        uint8_t replyData[16], replyControl[16];
        TokenTalk(token_, session_, sequence, data, control, r.counter, replyData, replyControl);
        if (r.counter != 0) {
            ApplyKeystream(replyData, r.counter, key_, 0, 1);
            ApplyKeystream(replyControl, r.counter, key_, 1, 1);
            EXPECT_FALSE(VerifyCheckField(replyData, replyControl, Settings().checkFieldFill));
            r.status = replyControl[0];
        }
        return r;
    }

    uint32_t sequence = 0x12345F00;

private:
    SimToken& token_;
    TokenSessionState session_;
    uint8_t key_[16]{};
};

// A token after a programming run with distinct keys; slots 1 and 3 may be
// proposed, slot 5 is unused.
SimToken Programmed(const B& b) {
    SimToken t = MakeProgrammedToken(kId, kDefaultProperties, b);
    for (uint8_t i = 0; i < t.passwords.size(); ++i) {
        const Key k = KeyOf(i);
        std::copy(k.begin(), k.end(), t.passwords[i].key.begin());
    }
    t.passwords[1].config1 |= BRVNPC0_TOKEN;
    t.passwords[3].config1 |= BRVNPC0_TOKEN;
    t.passwords[5].config1 = 0;
    t.passwords[5].config2 = 0;
    return t;
}

B With(const char* text) { return *ParseBehaviour(text); }

TEST(TokenBehaviourEngine, UnusedSlotOpensASessionThatRefusesEverything) {
    for (const bool opens : {false, true}) {
        SimToken t = Programmed(opens ? With("unused-slot:opens") : B{});
        Client c(t);
        const Client::Reply open = c.openProgrammed(5);
        if (!opens) {
            EXPECT_EQ(open.status, kReplyWrongPassword);
            continue;
        }
        ASSERT_EQ(open.status, 0);
        const Client::Reply read = c.request(Opcode::MemRead, 0);
        EXPECT_NE(read.counter, 0u);
        EXPECT_EQ(read.status, kReplyWrongPassword);
    }
}

TEST(TokenBehaviourEngine, FreshRightsAndFreshMemoryDecideAFreshSessionsRead) {
    const std::pair<const char*, uint8_t> cases[] = {{"default", 0},
                                                     {"fresh-rights:none", kReplyWrongPassword},
                                                     {"fresh-rights:all", 0},
                                                     {"fresh-memory:refused", kReplyNotAllowed}};
    for (const auto& [name, status] : cases) {
        SimToken t = MakeFreshToken(kId, kDefaultProperties, With(name));
        const bool all = t.behaviour.freshRights == B::FreshRights::PasswordZeroAll;
        EXPECT_EQ(t.passwords[0].config1, all ? 0xFF : 0x00) << name;  // what the wipe leaves password 0
        Client c(t);
        ASSERT_EQ(c.openFresh().status, 0) << name;
        EXPECT_EQ(c.request(Opcode::MemRead, 0).status, status) << name;
    }
}

TEST(TokenBehaviourEngine, RefusalStatusBytes) {
    const std::pair<const char*, std::array<uint8_t, 2>> cases[] = {
        {"default", {kReplyOutOfRange, kReplyNotAllowed}},
        {"refusals:not-allowed", {kReplyNotAllowed, kReplyNotAllowed}},
        {"refusals:wrong-password", {kReplyWrongPassword, kReplyWrongPassword}}};
    for (const auto& [name, statuses] : cases) {
        SimToken t = Programmed(With(name));
        t.memory[2].locked = true;
        Client c(t);
        ASSERT_EQ(c.openProgrammed(0).status, 0);
        EXPECT_EQ(c.request(Opcode::MemRead, 200).status, statuses[0]) << name;
        ASSERT_EQ(c.openProgrammed(0).status, 0);
        EXPECT_EQ(c.request(Opcode::MemWrite, 2).status, statuses[1]) << name;
    }
}

TEST(TokenBehaviourEngine, ARefusalMayEndTheSession) {
    for (const bool ends : {false, true}) {
        SimToken t = Programmed(ends ? With("after-refusal:session-ends") : B{});
        Client c(t);
        ASSERT_EQ(c.openProgrammed(0).status, 0);
        EXPECT_NE(c.request(Opcode::MemRead, 200).status, 0);
        const Client::Reply next = c.request(Opcode::MemRead, 0);
        EXPECT_EQ(next.counter == 0, ends);
    }
}

TEST(TokenBehaviourEngine, ProposalOfAProgrammedToken) {
    const std::pair<const char*, uint8_t> cases[] = {
        {"default", 1}, {"proposal:own", 0}, {"proposal:highest-other", 3}};
    for (const auto& [name, proposal] : cases) {
        SimToken t = Programmed(With(name));
        Client c(t);
        const Client::Reply open = c.openProgrammed(0);
        ASSERT_EQ(open.status, 0);
        EXPECT_EQ(open.proposal, proposal) << name;
        EXPECT_EQ(c.request(Opcode::MemRead, 0).status, 0) << name;  // the key both sides derived
    }
}

TEST(TokenBehaviourEngine, WhenTheFreshStateEnds) {
    for (const bool atWrite : {false, true}) {
        SimToken t = MakeFreshToken(kId, kDefaultProperties, atWrite ? With("leaves-fresh:first-password-write") : B{});
        {
            Client c(t);
            ASSERT_EQ(c.openFresh().status, 0);
            const uint8_t key[16]{1};
            ASSERT_EQ(c.request(Opcode::PassWrite, 0, key).status, 0);
            EXPECT_EQ(t.state == TokenState::Programmed, atWrite);
            // The session that programs goes on writing either way.
            EXPECT_EQ(c.request(Opcode::PassWrite, 1, key).status, 0);
        }
        EXPECT_EQ(t.state, TokenState::Programmed);  // its end ends the fresh state at the latest
    }
}

TEST(TokenBehaviourEngine, FirstReplyCounterOfASession) {
    for (const char* name : {"reply-counter:one", "reply-counter:sequence"}) {
        SimToken t = Programmed(With(name));
        Client c(t);
        ASSERT_EQ(c.openProgrammed(0).status, 0);
        const Client::Reply first = c.request(Opcode::MemRead, 0);
        EXPECT_EQ(first.counter, std::string(name) == "reply-counter:one" ? 1u : c.sequence) << name;
        EXPECT_EQ(first.status, 0);
    }
}

TEST(TokenBehaviourText, EveryNamedBehaviourSurvivesTheTokenFile) {
    for (const NamedBehaviour& n : NamedBehaviours()) {
        SimToken t = MakeFreshToken(kId, kDefaultProperties, n.behaviour);
        const auto back = ParseToken(SerializeToken(t), t.name);
        ASSERT_TRUE(back) << n.name << ": " << back.text();
        EXPECT_EQ(back->behaviour, n.behaviour) << n.name;
        EXPECT_EQ(ParseBehaviour(BehaviourText(n.behaviour)), n.behaviour) << n.name;
    }
    EXPECT_EQ(BehaviourText(B{}), "");
    for (const char* bad : {"x", "unused-slot", "unused-slot:", "unused-slot:opens unused-slot:opens", "bogus:1"})
        EXPECT_FALSE(ParseBehaviour(bad)) << bad;
    SimToken t = MakeFreshToken(kId);
    std::string text = SerializeToken(t);
    text.insert(text.find("nv-memory-size"), "behaviour=proposal:nobody\n");
    EXPECT_FALSE(ParseToken(text, t.name));
}

}  // namespace
}  // namespace brevon::sim
