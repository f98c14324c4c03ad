#pragma once
// The production line's tests from brevonctl: a private simulator bench, a
// saved project the feeder's tokens take (16 sectors, the first two locked,
// 8 counters, passwords 0 and 3), its password in pw, the records password
// in rpw, and the words of a line run that makes its store when it is missing.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <string>

#include "files/project_file.h"
#include "frame/protocol.h"
#include "project/project.h"
#include "reliability/scratch_dir.h"
#include "sim/bench.h"
#include "support/brevonctl_run.h"
#include "support/sim_bench_fixture.h"
#include "token/random.h"

namespace brevon::test {

// first, first+1, ... first+15: a block each sector, password and CSV cell can tell apart.
inline std::array<uint8_t, 16> Block16(uint8_t first) {
    std::array<uint8_t, 16> b{};
    for (size_t i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(first + i);
    return b;
}

// Upper-case hex, as the CSV and brevonctl write it.
inline std::string Hex(const uint8_t* d, size_t n) {
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s.push_back(digits[d[i] >> 4]);
        s.push_back(digits[d[i] & 15]);
    }
    return s;
}

class LineFixture : public SimBenchFixture {
protected:
    void SetUp() override {
        SimBenchFixture::SetUp();
        project_.setProperties(DefaultProperties(sim::kDefaultTokenId));
        project_.RebuildTables();
        for (uint8_t i = 0; i < 16; ++i) project_.SetMemRow(i, Block16(static_cast<uint8_t>(0x10 * i)).data(), i < 2);
        for (uint8_t i = 0; i < 8; ++i)
            project_.SetCntRow(i, static_cast<uint16_t>(100 + i), BRVNCC0_WRITE | BRVNCC0_READ, BRVNCC1_CONFIG_ENABLED);
        project_.SetPassRow(0, Block16(0xA0).data(), 0x7E, 0x3F);
        project_.SetPassRow(3, Block16(0xB0).data(), BRVNPC0_MEM_READ, 0);
        saveProject(project_);
        std::ofstream(path("pw")) << "project pw\n";
        std::ofstream(path("rpw")) << "records pw\n";
    }

    // `p` as p.bvp under the password in pw.
    void saveProject(const Project& p) {
        RandomGenerator random;
        ASSERT_TRUE(random.SeedFromOs());
        ASSERT_TRUE(SaveProjectFile(p, path("p.bvp"), "project pw", random).ok());
    }

    // The project with rights that let nothing be read back or exercised:
    // a token programmed with it is not verified.
    Project blindProject() const {
        Project blind = project_;
        for (uint8_t i = 0; i < 8; ++i) {
            uint8_t key[16];
            uint8_t c1 = 0, c2 = 0;
            blind.GetPassRow(i, key, c1, c2);
            blind.SetPassRow(i, key, BRVNPC0_MEM_WRITE, BRVNPC1_CNT_WRITE);
            blind.SetCntRow(i, 100, BRVNCC0_WRITE, BRVNCC1_CONFIG_ENABLED);
        }
        return blind;
    }

    std::string path(const std::string& name) const { return work_.file(name); }

    CliRun ctl(const std::string& args) { return RunBrevonctl(args, path("ctl.err"), "timeout -s KILL 120"); }

    // The runs here make their store when it is missing (--create-records); without it a missing store is an error.
    std::string runArgs(const std::string& extra, const std::string& records = "r.db") const {
        return "line run '" + path("p.bvp") + "' --records '" + path(records) + "' --create-records --password-file '" +
               path("pw") + "' " + extra;
    }

    ScratchDir work_;
    Project project_;
};

}  // namespace brevon::test
