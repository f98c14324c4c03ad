#include "sim/sim_token.h"

#include <algorithm>

#include "frame/protocol.h"
#include "frame/settings.h"
#include "platform/text_codec.h"
#include "sim/token_text.h"

namespace brevon::sim {

const char* const kPropertyKeys[8] = {"id",
                                      "nv-memory-size",
                                      "ram-size",
                                      "protect-memory-size",
                                      "password-table-size",
                                      "bits-per-password",
                                      "counter-table-size",
                                      "bits-per-counter"};

Result ValidProperties(const Properties& p) {
    const size_t sizes[] = {1, 3, 4, 6};
    for (size_t i : sizes) {
        if (p[i] > kMaxTableSize)
            return Result::FailMessage(MessageId::SimPropertyTooLarge, kPropertyKeys[i],
                                       static_cast<unsigned>(kMaxTableSize));
    }
    return {};
}

void SizeTables(SimToken& t) {
    t.passwords.assign(t.passwordTableSize(), PasswordEntry{});
    t.memory.assign(t.nvMemorySize(), MemoryEntry{});
    t.counters.assign(t.counterTableSize(), CounterEntry{});
}

SimToken MakeFreshToken(uint32_t id, const Properties& properties, const TokenBehaviour& behaviour) {
    SimToken t;
    t.behaviour = behaviour;
    t.properties = properties;
    t.properties[0] = id;
    t.name = IdText(id);
    t.name.erase(std::remove(t.name.begin(), t.name.end(), '.'), t.name.end());
    t.formatPassword = Settings().defaultFormatPassword;
    FormatToken(t, static_cast<uint8_t>(id));
    return t;
}

SimToken MakeProgrammedToken(uint32_t id, const Properties& properties, const TokenBehaviour& behaviour) {
    SimToken t = MakeFreshToken(id, properties, behaviour);
    for (auto& p : t.passwords) {
        std::copy(Settings().formattedTokenPassword.begin(), Settings().formattedTokenPassword.end(), p.key.begin());
        p.config1 = 0x7E;
        p.config2 = 0x3F;
    }
    for (auto& c : t.counters) {
        c.config1 = BRVNCC0_WRITE | BRVNCC0_READ | BRVNCC0_INC_READ | BRVNCC0_DEC_READ | BRVNCC0_INC_ENCRYPT_READ;
        c.config2 = BRVNCC1_CONFIG_ENABLED;
    }
    t.state = TokenState::Programmed;
    return t;
}

void FormatToken(SimToken& t, uint8_t newLowestIdByte) {
    t.properties[0] = (t.properties[0] & 0xFFFFFF00u) | newLowestIdByte;
    SizeTables(t);
    if (!t.passwords.empty()) {
        auto& p0 = t.passwords[0];
        std::copy(Settings().formattedTokenPassword.begin(), Settings().formattedTokenPassword.end(), p0.key.begin());
        const bool all = t.behaviour.freshRights == TokenBehaviour::FreshRights::PasswordZeroAll;
        p0.config1 = all ? 0xFF : 0x00;
        p0.config2 = all ? 0xFF : 0x00;
    }
    t.state = TokenState::Fresh;
}

}  // namespace brevon::sim
