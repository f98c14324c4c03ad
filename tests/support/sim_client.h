#pragma once
// Drives the simulator library (build/lib/libbrevon.so, loaded with dlopen)
// as the program would, with the project's own frame functions, but keeps
// every raw reply field visible so tests can judge the token's side.
// Each SimBenchDir gives a test a private bench through BREVON_SIM_DIR.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "frame/settings.h"
#include "token/library.h"

namespace brevon::test {

using Block = std::array<uint8_t, 16>;

// The simulator's entry points, bound once per process.
struct SimLibrary {
    void* module = nullptr;
    BRVN_GetVersion_t getVersion = nullptr;
    BRVN_FindToken_t findToken = nullptr;
    BRVN_FreeToken_t freeToken = nullptr;
    BRVN_StartSession_t startSession = nullptr;
    BRVN_Talk_t talk = nullptr;
    BRVN_EndSession_t endSession = nullptr;
    TokenEntryPoints entries;  // the same six, for tables over the simulator
    uint32_t (*openHandleCount)() = nullptr;
    uint32_t (*startedSessionCount)() = nullptr;
    uint32_t (*talkCount)() = nullptr;
    void (*reset)() = nullptr;

    static std::string Path() {
        const char* dir = std::getenv("BREVON_LIB_DIR");
        return dir != nullptr ? std::string(dir) + "/libbrevon.so" : std::string("libbrevon.so");
    }

    static SimLibrary& Get() {
        static SimLibrary lib = Load();
        return lib;
    }

    TokenLibraryTable table() const { return EntryPointTable(entries); }

private:
    template <typename T>
    static void Bind(void* module, T& slot, const char* name) {
        slot = reinterpret_cast<T>(dlsym(module, name));
        if (slot == nullptr) throw std::runtime_error(std::string("libbrevon.so lacks ") + name);
    }
    static SimLibrary Load() {
        SimLibrary lib;
        lib.module = dlopen(Path().c_str(), RTLD_NOW | RTLD_LOCAL);
        if (lib.module == nullptr) throw std::runtime_error(std::string("cannot load simulator: ") + dlerror());
        Bind(lib.module, lib.getVersion, "BRVN_GetVersion");
        Bind(lib.module, lib.findToken, "BRVN_FindToken");
        Bind(lib.module, lib.freeToken, "BRVN_FreeToken");
        Bind(lib.module, lib.startSession, "BRVN_StartSession");
        Bind(lib.module, lib.talk, "BRVN_Talk");
        Bind(lib.module, lib.endSession, "BRVN_EndSession");
        lib.entries = {lib.getVersion, lib.findToken, lib.freeToken, lib.startSession, lib.talk, lib.endSession};
        Bind(lib.module, lib.openHandleCount, "BRVNSIM_OpenHandleCount");
        Bind(lib.module, lib.startedSessionCount, "BRVNSIM_StartedSessionCount");
        Bind(lib.module, lib.talkCount, "BRVNSIM_TalkCount");
        Bind(lib.module, lib.reset, "BRVNSIM_Reset");
        return lib;
    }
};

// A fresh temporary bench directory, made the process's BREVON_SIM_DIR for
// the object's lifetime and removed afterwards.
class SimBenchDir {
public:
    SimBenchDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "brevon-sim-test-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
        const char* old = std::getenv("BREVON_SIM_DIR");
        if (old != nullptr) previous_ = old, hadPrevious_ = true;
        setenv("BREVON_SIM_DIR", path_.c_str(), 1);
    }
    ~SimBenchDir() {
        if (hadPrevious_) setenv("BREVON_SIM_DIR", previous_.c_str(), 1);
        else unsetenv("BREVON_SIM_DIR");
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    SimBenchDir(const SimBenchDir&) = delete;
    SimBenchDir& operator=(const SimBenchDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::string previous_;
    bool hadPrevious_ = false;
};

inline Block FormattedPassword() {
    Block b{};
    std::copy(Settings().formattedTokenPassword.begin(), Settings().formattedTokenPassword.end(), b.begin());
    return b;
}

// What came back from one exchange, after the keystream was removed.
struct SimReply {
    uint32_t status = 0;   // library status
    uint32_t counter = 0;  // reply counter
    bool damaged = false;  // reply check field
    uint8_t statusByte = 0;
    uint8_t second = 0;  // reply control byte 1 (the proposal of an open)
    Block data{};
};

// One token conversation the way the program holds it.
class SimClient {
public:
    explicit SimClient(SimLibrary& lib = SimLibrary::Get()) : lib_(lib) {}
    ~SimClient() { release(); }
    SimClient(const SimClient&) = delete;
    SimClient& operator=(const SimClient&) = delete;

    void* handle = nullptr;
    Block key{};
    uint32_t sequence = 0;

    uint32_t find(uint32_t id, uint8_t mask = 0xFF, uint8_t position = 0) {
        return lib_.findToken(&handle, 10, id, mask, position, nullptr, nullptr);
    }
    uint32_t start() { return lib_.startSession(handle, 1); }

    // Session open with the program's password `programIndex`; the key is
    // derived from `passwords` (the program's table) by the token's proposal.
    SimReply open(uint8_t programIndex, const std::vector<Block>& passwords) {
        Block random{};
        for (size_t i = 0; i < 16; ++i) random[i] = static_cast<uint8_t>(0x30 + i * 7);
        uint8_t control[16] = {0x01, programIndex};
        MakeCheckField(random.data(), control, Settings().checkFieldFill);
        SimReply r;
        uint8_t replyControl[16] = {};
        r.status = lib_.talk(handle, 10, 0, random.data(), control, &r.counter, r.data.data(), replyControl);
        r.damaged = VerifyCheckField(r.data.data(), replyControl, Settings().checkFieldFill);
        r.statusByte = replyControl[0];
        r.second = replyControl[1];
        if (r.status == 0 && r.second < passwords.size() && programIndex < passwords.size()) {
            DeriveSessionKey(key.data(), passwords[programIndex].data(), random.data(), passwords[r.second].data(),
                             r.data.data());
        }
        sequence = 0x0001EF00;
        return r;
    }

    // The programming session's open: index 0, the formatted-token password for both.
    SimReply openProgramming() {
        const Block ftp = FormattedPassword();
        std::vector<Block> both{ftp, ftp};
        return open(0, both);
    }

    // One command inside the session (the frame is built, protected and
    // checked like TokenExchange does, without judging the outcome).
    SimReply exchange(uint8_t opcode, uint8_t index, const Block& payload = {}, uint8_t argument = 0) {
        uint8_t data[16];
        std::memcpy(data, payload.data(), 16);
        uint8_t control[16] = {opcode, index, argument, 0};
        return send(data, control);
    }

    SimReply send(uint8_t data[16], uint8_t control[16]) {
        ++sequence;
        MakeCheckField(data, control, Settings().checkFieldFill);
        ApplyKeystream(data, sequence, key.data(), 0, 0);
        ApplyKeystream(control, sequence, key.data(), 1, 0);
        SimReply r;
        uint8_t replyControl[16] = {};
        r.status = lib_.talk(handle, 10, sequence, data, control, &r.counter, r.data.data(), replyControl);
        ApplyKeystream(r.data.data(), r.counter, key.data(), 0, 1);
        ApplyKeystream(replyControl, r.counter, key.data(), 1, 1);
        r.damaged = VerifyCheckField(r.data.data(), replyControl, Settings().checkFieldFill);
        r.statusByte = replyControl[0];
        r.second = replyControl[1];
        return r;
    }

    uint32_t closeRequest() { return exchange(0x02, 0).status; }
    uint32_t end() { return lib_.endSession(handle); }

    // Close request, end of the library session and release, as the program's close does.
    void close() {
        if (handle == nullptr) return;
        closeRequest();
        end();
        release();
    }

    void release() {
        if (handle != nullptr) lib_.freeToken(handle);
        handle = nullptr;
    }

    // The format request in the clear, time-out 200.
    uint32_t format(const std::array<uint8_t, 5>& password, uint8_t newLowestByte) {
        uint8_t data[16] = {};
        std::copy(password.begin(), password.end(), data);
        uint8_t control[16] = {0x0F, newLowestByte};
        MakeCheckField(data, control, Settings().checkFieldFill);
        uint32_t counter = 0;
        uint8_t replyData[16];
        uint8_t replyControl[16];
        return lib_.talk(handle, 200, 0, data, control, &counter, replyData, replyControl);
    }

private:
    SimLibrary& lib_;
};

inline Block MakeBlock(uint8_t first, uint8_t step = 1) {
    Block b{};
    for (size_t i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(first + step * i);
    return b;
}

}  // namespace brevon::test
