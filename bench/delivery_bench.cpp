// The time to deliver a large batch: a store filled with N ok tokens (two
// random keys each) through the records interface, then `brevonctl line
// export` (unseal, build, seal for one RSA and one EC recipient) and `line
// manifest` (sign) timed as the operator runs them, and the customer's
// `openssl cms -decrypt` and `-verify` beside them.
//   delivery_bench [N (10000)] [STORE (a new SQLite file; or an empty postgresql:// database)]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "line/records.h"
#include "support/brevonctl_run.h"

using namespace brevon;
using Clock = std::chrono::steady_clock;

namespace {

// Runs the command through the shell, so the figure includes starting the shell and the program. A
// non-zero status ends the whole benchmark here, so callers use the result unchecked. The number
// printed is the raw wait status: on Linux an exit code of 1 shows as 256.
double Timed(const std::string& command) {
    const auto start = Clock::now();
    const int rc = std::system(command.c_str());
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (rc != 0) {
        std::fprintf(stderr, "failed (%d): %s\n", rc, command.c_str());
        std::exit(1);
    }
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 10000;
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("delivery_bench." + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string store = argc > 2 ? argv[2] : (dir / "r.db").string();
    const std::string d = dir.string();
    // The unnamed stream closes at the end of this statement, so the password is on file before
    // brevonctl reads it. It must match the one given to unlockKeys below.
    std::ofstream(dir / "rpw") << "records password\n";

    const auto fillStart = Clock::now();
    {
        // The enclosing block closes the store before brevonctl opens it from a process of its
        // own; the fill time covers opening and closing too.
        auto opened = line::OpenRecordsStore(store, line::OpenMode::Create);
        if (!opened) {
            std::fprintf(stderr, "%s\n", opened.text().c_str());
            return 1;
        }
        line::RecordsStore& s = **opened;
        if (const Result r = s.unlockKeys("records password"); !r)
            return std::fprintf(stderr, "%s\n", r.text().c_str()), 1;
        // The commands below ask for batch 1, so this must be the first batch in the store. The
        // entries 0 and 3 named here are the ones each token's keys are given for.
        const auto batch = s.beginBatch(std::string(64, 'a'), "random-keys=0,3");
        if (!batch) return std::fprintf(stderr, "%s\n", batch.text().c_str()), 1;
        for (int i = 0; i < n; ++i) {
            std::vector<line::TokenKey> keys(2);
            keys[0].password = 0;
            keys[1].password = 3;
            // The keys are computed, not drawn, and the cast keeps the low 8 bits: for i = 40, 280
            // wraps to 24 and 520 to 8, so key 0 holds 24 to 39 and key 1 holds 8 to 23.
            for (size_t b = 0; b < 16; ++b) {
                keys[0].key[b] = static_cast<uint8_t>(i * 7 + b);
                keys[1].key[b] = static_cast<uint8_t>(i * 13 + b);
            }
            const auto r = s.reserve(*batch, 1, 0xFFFFFFFF, 0x01020304u, "customer " + std::to_string(i), keys);
            if (!r) return std::fprintf(stderr, "%s\n", r.text().c_str()), 1;
            if (const Result c = s.complete(r->record, line::RecordStatus::Ok, "", "", 1000); !c)
                return std::fprintf(stderr, "%s\n", c.text().c_str()), 1;
        }
    }
    const double fill = std::chrono::duration<double>(Clock::now() - fillStart).count();

    // The single quote is left open on purpose: each use appends a file name and the closing
    // quote, as in q + "c.pem'".
    const std::string q = "'" + d + "/";
    // Only the failure check matters here; the time is dropped. -nodes leaves the keys
    // unencrypted, so no later command stops for a passphrase, and the parentheses confine the
    // umask to the vendor's files.
    Timed("cd " + q +
          "' && openssl req -x509 -newkey rsa:3072 -nodes -subj /CN=Customer -days 30 -keyout c.key "
          "-out c.pem >/dev/null 2>&1 && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
          "-subj /CN=CustomerEC -days 30 -keyout e.key -out e.pem >/dev/null 2>&1 && (umask 077; openssl req -x509 "
          "-newkey rsa:3072 -nodes -subj /CN=Vendor -days 30 -keyout v.key -out v.pem >/dev/null 2>&1)");
    const std::string ctl = "'" + (test::BinDir() / "brevonctl").string() + "' ";
    const double exportSeconds =
        Timed(ctl + "line export '" + store + "' --batch 1 --to " + q + "c.pem' --to " + q + "e.pem' --out " + q +
              "k.der' --records-password-file " + q + "rpw' 2>/dev/null");
    const double manifestSeconds = Timed(ctl + "line manifest '" + store + "' --batch 1 --sign-key " + q +
                                         "v.key' --sign-cert " + q + "v.pem' --out " + q + "m.der' 2>/dev/null");
    // Opens the export as the RSA recipient only; the EC one is not timed.
    const double decryptSeconds = Timed("openssl cms -decrypt -inform DER -in " + q + "k.der' -recip " + q +
                                        "c.pem' -inkey " + q + "c.key' -out " + q + "k.json'");
    // The vendor certificate is self-signed, so it serves as its own CA.
    const double verifySeconds = Timed("openssl cms -verify -inform DER -in " + q + "m.der' -CAfile " + q +
                                       "v.pem' -out " + q + "m.json' 2>/dev/null");

    std::printf("store: %s\n", line::IsPostgresUri(store) ? "PostgreSQL" : "SQLite");
    std::printf("tokens: %d (2 keys each)\n", n);
    std::printf("filling the store (reserve + complete each): %.1f s\n", fill);
    std::printf("line export (2 recipients): %.2f s, %ju bytes\n", exportSeconds,
                static_cast<uintmax_t>(std::filesystem::file_size(dir / "k.der")));
    std::printf("line manifest (signed): %.2f s, %ju bytes\n", manifestSeconds,
                static_cast<uintmax_t>(std::filesystem::file_size(dir / "m.der")));
    std::printf("openssl cms -decrypt: %.2f s; openssl cms -verify: %.2f s\n", decryptSeconds, verifySeconds);
    // Takes the default SQLite store with it; a store named on the command line outside this
    // directory stays.
    std::filesystem::remove_all(dir);
    return 0;
}
