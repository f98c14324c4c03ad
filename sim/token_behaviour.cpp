#include "sim/token_behaviour.h"

#include <array>
#include <sstream>

#include "frame/protocol.h"

namespace brevon::sim {

namespace {

// One setting: its name, its values' names in enum order, and where it lives.
struct Setting {
    const char* name;
    std::vector<const char*> values;
    uint8_t& (*field)(TokenBehaviour&);
};

template <typename E>
uint8_t& Raw(E& e) {
    return reinterpret_cast<uint8_t&>(e);
}

const std::array<Setting, 8>& BehaviourSettings() {
    static const std::array<Setting, 8> settings{{
        {"unused-slot", {"refused", "opens"}, [](TokenBehaviour& b) -> uint8_t& { return Raw(b.unusedSlot); }},
        {"fresh-rights", {"password-0", "none", "all"}, [](TokenBehaviour& b) -> uint8_t& { return Raw(b.freshRights); }},
        {"fresh-memory", {"zeros", "refused"}, [](TokenBehaviour& b) -> uint8_t& { return Raw(b.freshMemory); }},
        {"after-refusal", {"session-stays", "session-ends"},
         [](TokenBehaviour& b) -> uint8_t& { return Raw(b.afterRefusal); }},
        {"proposal", {"lowest-other", "own", "highest-other"},
         [](TokenBehaviour& b) -> uint8_t& { return Raw(b.proposal); }},
        {"refusals", {"distinct", "not-allowed", "wrong-password"},
         [](TokenBehaviour& b) -> uint8_t& { return Raw(b.refusals); }},
        {"leaves-fresh", {"password-session-end", "first-password-write"},
         [](TokenBehaviour& b) -> uint8_t& { return Raw(b.leavesFresh); }},
        {"reply-counter", {"random", "one", "sequence"},
         [](TokenBehaviour& b) -> uint8_t& { return Raw(b.replyCounter); }},
    }};
    return settings;
}

uint8_t Get(const Setting& s, const TokenBehaviour& b) {
    TokenBehaviour copy = b;
    return s.field(copy);
}

std::vector<NamedBehaviour> MakeNamed() {
    // The names ("unused-slot:opens", ...) live as long as the list.
    static std::vector<std::string> names;
    for (const Setting& s : BehaviourSettings())
        for (size_t v = 1; v < s.values.size(); ++v) names.push_back(std::string(s.name) + ":" + s.values[v]);
    std::vector<NamedBehaviour> named{{"default", {}}};
    size_t n = 0;
    for (const Setting& s : BehaviourSettings()) {
        for (size_t v = 1; v < s.values.size(); ++v) {
            TokenBehaviour b;
            s.field(b) = static_cast<uint8_t>(v);
            named.push_back({names[n++].c_str(), b});
        }
    }
    TokenBehaviour strict;
    strict.unusedSlot = TokenBehaviour::UnusedSlot::Opens;
    strict.freshRights = TokenBehaviour::FreshRights::PasswordZeroNone;
    strict.freshMemory = TokenBehaviour::FreshMemory::Refused;
    strict.afterRefusal = TokenBehaviour::AfterRefusal::SessionEnds;
    strict.proposal = TokenBehaviour::Proposal::ProgramsOwn;
    strict.refusals = TokenBehaviour::Refusals::NotAllowed;
    strict.leavesFresh = TokenBehaviour::LeavesFresh::FirstPasswordWrite;
    strict.replyCounter = TokenBehaviour::ReplyCounter::One;
    named.push_back({"strict", strict});
    return named;
}

}  // namespace

uint8_t TokenBehaviour::refusal(uint8_t distinct) const {
    switch (refusals) {
        case Refusals::Distinct: return distinct;
        case Refusals::NotAllowed: return kReplyNotAllowed;
        case Refusals::WrongPassword: return kReplyWrongPassword;
    }
    return distinct;
}

const std::vector<NamedBehaviour>& NamedBehaviours() {
    static const std::vector<NamedBehaviour> named = MakeNamed();
    return named;
}

std::string BehaviourText(const TokenBehaviour& behaviour) {
    std::string text;
    for (const Setting& s : BehaviourSettings()) {
        const uint8_t v = Get(s, behaviour);
        if (v == 0 || v >= s.values.size()) continue;
        if (!text.empty()) text += ' ';
        text += std::string(s.name) + ":" + s.values[v];
    }
    return text;
}

std::optional<TokenBehaviour> ParseBehaviour(std::string_view text) {
    for (const NamedBehaviour& n : NamedBehaviours())
        if (text == n.name) return n.behaviour;
    TokenBehaviour b;
    std::istringstream in{std::string(text)};
    std::string word;
    std::vector<bool> seen(BehaviourSettings().size(), false);
    while (in >> word) {
        const size_t colon = word.find(':');
        if (colon == std::string::npos) return std::nullopt;
        const std::string name = word.substr(0, colon);
        const std::string value = word.substr(colon + 1);
        bool found = false;
        for (size_t i = 0; i < BehaviourSettings().size() && !found; ++i) {
            const Setting& s = BehaviourSettings()[i];
            if (name != s.name) continue;
            if (seen[i]) return std::nullopt;
            seen[i] = true;
            for (size_t v = 0; v < s.values.size() && !found; ++v) {
                if (value != s.values[v]) continue;
                s.field(b) = static_cast<uint8_t>(v);
                found = true;
            }
            if (!found) return std::nullopt;
        }
        if (!found) return std::nullopt;
    }
    return b;
}

}  // namespace brevon::sim
