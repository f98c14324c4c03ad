// A batch delivered to its customer, read back with the openssl command line
// as the customer's only tool: the sealed keys (line export) against the
// keys on the simulated tokens and line show --keys, for each recipient and
// no other; certificates and signing keys that must be refused; the signed
// manifest against line report --json and a changed byte; the same export
// from PostgreSQL as from SQLite; the run's event stream against its records.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "files/project_file.h"
#include "frame/protocol.h"
#include "line/records.h"
#include "reliability/scratch_dir.h"
#include "sim/bench.h"
#include "support/background.h"
#include "support/brevonctl_run.h"
#include "support/line_fixture.h"
#include "support/postgres_server.h"
#include "support/records_downgrade.h"
#include "support/sim_bench_fixture.h"
#include "support/sim_client.h"
#include "token/random.h"

namespace brevon::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr uint32_t kId = sim::kDefaultTokenId;

// A shell command's exit status; its output (both streams) in *output.
int Shell(const std::string& command, std::string* output = nullptr) {
    std::string out;
    FILE* pipe = popen(("(" + command + ") 2>&1").c_str(), "r");
    if (pipe == nullptr) return -1;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    const int status = pclose(pipe);
    if (output != nullptr) *output = out;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

// A throw-away certificate authority made with the openssl command line; it
// issues certificates with a chosen key, key usage and validity.
class Pki {
public:
    explicit Pki(std::string dir) : dir_(std::move(dir)) {
        std::filesystem::create_directories(dir_);
        std::ofstream(dir_ + "/ca.cnf") << "[ca]\ndefault_ca = d\n[d]\ndir = " << dir_
                                        << "\ndatabase = $dir/index.txt\nnew_certs_dir = $dir\nserial = $dir/serial\n"
                                           "policy = p\ndefault_md = sha256\nunique_subject = no\n"
                                           "[p]\ncommonName = supplied\n";
        std::ofstream(dir_ + "/index.txt");
        std::ofstream(dir_ + "/serial") << "1000\n";
        std::string out;
        ok_ = Shell("cd " + Quoted(dir_) +
                        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -subj /CN=Test-CA "
                        "-days 30 -addext keyUsage=critical,keyCertSign,cRLSign",
                    &out) == 0;
        error_ = out;
    }
    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    std::string ca() const { return dir_ + "/ca.pem"; }
    std::string cert(const std::string& name) const { return dir_ + "/" + name + ".pem"; }
    std::string key(const std::string& name) const { return dir_ + "/" + name + ".key"; }

    // NAME.pem and NAME.key: `alg` "rsa" or "ec"; `usage` the keyUsage
    // extension's value ("" for none); `dates` openssl ca's validity options.
    std::string issue(const std::string& name, const std::string& alg, const std::string& usage,
                      const std::string& dates = "-days 30") const {
        const std::string newKey = alg == "ec" ? "-newkey ec -pkeyopt ec_paramgen_curve:P-256" : "-newkey rsa:2048";
        std::ofstream(dir_ + "/" + name + ".ext")
            << (usage.empty() ? "" : "keyUsage = critical," + usage + "\n") << "basicConstraints = CA:FALSE\n";
        std::string out;
        const int rc = Shell("cd " + Quoted(dir_) + " && umask 077 && openssl req -new " + newKey + " -nodes -keyout " +
                                 name + ".key -out " + name + ".csr -subj /CN=" + name +
                                 " && openssl ca -batch -notext -config ca.cnf -cert ca.pem -keyfile ca.key -in " +
                                 name + ".csr -out " + name + ".pem -extfile " + name + ".ext " + dates,
                             &out);
        return rc == 0 ? std::string() : out;
    }

private:
    std::string dir_;
    bool ok_ = false;
    std::string error_;
};

// What a CMS file holds for one recipient, or why openssl would not open it.
struct Opened {
    int exit = -1;
    std::string content;
};

Opened Decrypt(const std::string& file, const std::string& cert, const std::string& key) {
    Opened o;
    o.exit = Shell("openssl cms -decrypt -inform DER -in " + Quoted(file) + " -recip " + Quoted(cert) + " -inkey " +
                       Quoted(key) + " -out " + Quoted(file + ".plain"),
                   &o.content);
    if (o.exit == 0) o.content = ReadFileText(file + ".plain");
    std::filesystem::remove(file + ".plain");
    return o;
}

Opened Verify(const std::string& file, const std::string& ca, const std::string& inform = "DER") {
    Opened o;
    o.exit = Shell("openssl cms -verify -inform " + inform + " -in " + Quoted(file) + " -CAfile " + Quoted(ca) +
                       " -out " + Quoted(file + ".plain"),
                   &o.content);
    if (o.exit == 0) o.content = ReadFileText(file + ".plain");
    std::filesystem::remove(file + ".plain");
    return o;
}

// serial -> password number -> key (hex), from the plain key export.
std::map<uint64_t, std::map<int, std::string>> ExportedKeys(const json& content) {
    std::map<uint64_t, std::map<int, std::string>> keys;
    for (const json& t : content.at("tokens"))
        for (const json& k : t.at("keys")) keys[t.at("serial").get<uint64_t>()][k.at("password")] = k.at("key");
    return keys;
}

class DeliveryTest : public LineFixture {
protected:
    std::string exportArgs(const std::string& store, const std::string& to, const std::string& out) const {
        return "line export " + Quoted(store) + " --batch 1 " + to + " --out " + Quoted(out) +
               " --records-password-file " + Quoted(path("rpw"));
    }
    // Three tokens with random keys for passwords 0 and 3, kept on the bench afterwards.
    void runThreeTokens() {
        Background feeder({"sim", "feed", "3", "--events", path("events"), "--keep"}, path("feed.out"), path("feed.err"));
        const CliRun run = ctl(
            runArgs("--events " + Quoted(path("events")) + " --count 3 --serial 100:0:12 --random-keys 0,3 --records-password-file " + Quoted(path("rpw"))));
        ASSERT_EQ(run.exit, 0) << run.out << run.err;
        ASSERT_TRUE(feeder.wait(30s).has_value());
    }
    json report(const std::string& store) {
        const CliRun r = ctl("line report " + Quoted(store) + " --json");
        EXPECT_EQ(r.exit, 0) << r.err;
        return json::parse(r.out);
    }
};

class DeliveryPkiTest : public DeliveryTest {
protected:
    void SetUp() override {
        DeliveryTest::SetUp();
        ASSERT_TRUE(pki_.ok()) << pki_.error();
        ASSERT_EQ(pki_.issue("customer", "rsa", "keyEncipherment"), "");
        ASSERT_EQ(pki_.issue("customer-ec", "ec", "keyAgreement"), "");
        ASSERT_EQ(pki_.issue("stranger", "rsa", "keyEncipherment"), "");
        ASSERT_EQ(pki_.issue("vendor", "ec", "digitalSignature"), "");
    }
    Pki pki_{work_.file("pki")};
};

TEST_F(DeliveryPkiTest, EachRecipientReadsEveryKeyOfTheTokensAndNoOtherCertificateCan) {
    runThreeTokens();
    const std::string out = path("keys.der");
    const CliRun exported = ctl(exportArgs(
        path("r.db"), "--to " + Quoted(pki_.cert("customer")) + " --to " + Quoted(pki_.cert("customer-ec")), out));
    ASSERT_EQ(exported.exit, 0) << exported.err;

    // The keys on the tokens themselves, by the serial in sector 0.
    std::map<uint64_t, std::map<int, std::string>> onTokens;
    for (const std::string& name : bench().tokenNames()) {
        const sim::SimToken t = get(name);
        const auto& s = t.memory.at(0).data;
        const uint64_t serial = (uint64_t{s[12]} << 24) | (uint64_t{s[13]} << 16) | (uint64_t{s[14]} << 8) | s[15];
        for (int p : {0, 3}) onTokens[serial][p] = Hex(t.passwords.at(p).key.data(), 16);
    }
    ASSERT_EQ(onTokens.size(), 3u);

    for (const char* who : {"customer", "customer-ec"}) {
        SCOPED_TRACE(who);
        const Opened plain = Decrypt(out, pki_.cert(who), pki_.key(who));
        ASSERT_EQ(plain.exit, 0) << plain.content;
        const json content = json::parse(plain.content);
        EXPECT_EQ(content.at("format"), "brevonedit-keys");
        EXPECT_EQ(content.at("version"), 1);
        EXPECT_EQ(content.at("batch"), "1");
        EXPECT_EQ(ExportedKeys(content), onTokens);
        for (const json& t : content.at("tokens")) EXPECT_EQ(t.at("token_id"), "01.02.03.04");
    }
    // line show --keys says the same, token by token.
    for (const auto& [serial, keys] : onTokens) {
        const CliRun shown = ctl("line show " + Quoted(path("r.db")) + " " + std::to_string(serial) +
                                 " --keys --records-password-file " + Quoted(path("rpw")));
        ASSERT_EQ(shown.exit, 0) << shown.err;
        for (const auto& [password, key] : keys)
            EXPECT_NE(shown.out.find("key " + std::to_string(password) + ":    " + key), std::string::npos)
                << shown.out;
    }
    // The algorithms promised: AES-256 content, RSA-OAEP, ECDH with a SHA-256 key derivation.
    std::string structure;
    ASSERT_EQ(Shell("openssl cms -cmsout -print -inform DER -in " + Quoted(out), &structure), 0) << structure;
    for (const char* algorithm : {"aes-256-cbc", "rsaesOaep", "dhSinglePass-stdDH-sha256kdf-scheme", "sha256"})
        EXPECT_NE(structure.find(algorithm), std::string::npos) << algorithm;
    // A third certificate opens nothing, and the file holds no key in the clear.
    const Opened stranger = Decrypt(out, pki_.cert("stranger"), pki_.key("stranger"));
    EXPECT_NE(stranger.exit, 0);
    const std::string sealed = ReadFileText(out);
    for (const auto& [serial, keys] : onTokens)
        for (const auto& [password, key] : keys) EXPECT_EQ(sealed.find(key), std::string::npos) << serial;

    // Recorded once per recipient, with the certificate as openssl names it.
    const json exports = report(path("r.db")).at("exports");
    ASSERT_EQ(exports.size(), 2u) << exports.dump();
    std::string fingerprint;
    ASSERT_EQ(Shell("openssl x509 -in " + Quoted(pki_.cert("customer")) + " -noout -fingerprint -sha256", &fingerprint),
              0);
    EXPECT_EQ("sha256 Fingerprint=" + exports[0].at("fingerprint").get<std::string>() + "\n", fingerprint);
    EXPECT_EQ(exports[0].at("subject"), "CN=customer");
    EXPECT_EQ(exports[1].at("subject"), "CN=customer-ec");
    EXPECT_EQ(exports[0].at("batch"), "1");
    EXPECT_EQ(exports[0].at("tokens"), 3);
    const CliRun text = ctl("line report " + Quoted(path("r.db")));
    EXPECT_NE(text.out.find("to 'CN=customer' (SHA-256 " + exports[0].at("fingerprint").get<std::string>()),
              std::string::npos)
        << text.out;

    // A second delivery shows as a second export; PEM reads the same.
    const CliRun again = ctl(exportArgs(path("r.db"), "--to " + Quoted(pki_.cert("customer")), path("keys.pem")) +
                             " --pem --station desk-2");
    ASSERT_EQ(again.exit, 0) << again.err;
    std::string pemPlain;
    ASSERT_EQ(Shell("openssl cms -decrypt -inform PEM -in " + Quoted(path("keys.pem")) + " -recip " +
                        Quoted(pki_.cert("customer")) + " -inkey " + Quoted(pki_.key("customer")),
                    &pemPlain),
              0)
        << pemPlain;
    EXPECT_EQ(ExportedKeys(json::parse(pemPlain)), onTokens);
    const json after = report(path("r.db")).at("exports");
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[2].at("station"), "desk-2");
}

TEST_F(DeliveryPkiTest, OnlyOkTokensAreExported) {
    // A token that fails at its first talk: its record has keys, but it carries none.
    put(sim::MakeFreshToken(kId));
    ASSERT_EQ(ctl("sim fault 01020304 --talk-status 0x500").exit, 0);
    const CliRun failed =
        ctl(runArgs("--count 1 --serial 100:0:12 --random-keys 0 --records-password-file " + Quoted(path("rpw"))));
    ASSERT_EQ(failed.exit, 1) << failed.out << failed.err;
    ASSERT_EQ(bench().remove("01020304").text(), "");
    ASSERT_EQ(report(path("r.db")).at("records").at(0).at("status"), "failed");
    const CliRun exported = ctl(exportArgs(path("r.db"), "--to " + Quoted(pki_.cert("customer")), path("k.der")));
    ASSERT_EQ(exported.exit, 0) << exported.err;
    const Opened plain = Decrypt(path("k.der"), pki_.cert("customer"), pki_.key("customer"));
    ASSERT_EQ(plain.exit, 0) << plain.content;
    EXPECT_TRUE(json::parse(plain.content).at("tokens").empty()) << plain.content;
}

struct RefusedCertificate {
    const char* name;
    const char* alg;
    const char* usage;
    const char* dates;
    const char* reason;
};

void PrintTo(const RefusedCertificate& c, std::ostream* os) { *os << c.name; }

class CertificateRefusal : public DeliveryPkiTest, public ::testing::WithParamInterface<RefusedCertificate> {};

// Refused before anything is read: the store named does not even exist, and
// no password is asked for (standard input is empty).
TEST_P(CertificateRefusal, IsRefusedWithItsReasonBeforeTheStoreIsOpened) {
    const RefusedCertificate& c = GetParam();
    std::string cert;
    if (std::string(c.alg) == "key") {
        cert = pki_.key("customer");
    } else if (std::string(c.alg) == "missing") {
        cert = path("no-such.pem");
    } else {
        ASSERT_EQ(pki_.issue(c.name, c.alg, c.usage, c.dates), "");
        cert = pki_.cert(c.name);
    }
    // A good recipient first: one bad certificate refuses the whole export.
    const CliRun r =
        RunBrevonctl("line export " + Quoted(path("missing.db")) + " --batch 1 --to " + Quoted(pki_.cert("customer")) +
                         " --to " + Quoted(cert) + " --out " + Quoted(path("k.der")),
                     path("ctl.err"), "timeout -s KILL 60");
    EXPECT_EQ(r.exit, 1) << r.err;
    EXPECT_NE(r.err.find("The certificate '" + cert + "' cannot be used: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("missing.db"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("password"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(path("k.der")));
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, CertificateRefusal,
    ::testing::Values(RefusedCertificate{"Expired", "rsa", "keyEncipherment",
                                         "-startdate 20200101000000Z -enddate 20200201000000Z", "it has expired"},
                      RefusedCertificate{"NotYetValid", "rsa", "keyEncipherment",
                                         "-startdate 20990101000000Z -enddate 20991231000000Z", "it is not valid yet"},
                      RefusedCertificate{"RsaForSigningOnly", "rsa", "digitalSignature", "-days 30",
                                         "does not allow key encipherment"},
                      RefusedCertificate{"EcForSigningOnly", "ec", "digitalSignature", "-days 30",
                                         "does not allow key agreement"},
                      RefusedCertificate{"APrivateKey", "key", "", "", "it is not an X.509 certificate"},
                      RefusedCertificate{"NoSuchFile", "missing", "", "", "missing"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(DeliveryPkiTest, TheManifestVerifiesAgreesWithTheReportAndFailsWithOneByteChanged) {
    runThreeTokens();
    const CliRun signedRun =
        ctl("line manifest " + Quoted(path("r.db")) + " --batch 1 --sign-key " + Quoted(pki_.key("vendor")) +
            " --sign-cert " + Quoted(pki_.cert("vendor")) + " --out " + Quoted(path("m.der")));
    ASSERT_EQ(signedRun.exit, 0) << signedRun.err;
    const Opened verified = Verify(path("m.der"), pki_.ca());
    ASSERT_EQ(verified.exit, 0) << verified.content;
    const json manifest = json::parse(verified.content);
    EXPECT_EQ(manifest.at("format"), "brevonedit-manifest");
    EXPECT_EQ(manifest.at("version"), 1);
    EXPECT_EQ(manifest.at("project_hash").get<std::string>().size(), 64u);
    EXPECT_EQ(manifest.at("runs").size(), 1u);
    EXPECT_EQ(manifest.at("stations").size(), 1u);
    // Record for record what the report says, and never a key.
    const json records = report(path("r.db")).at("records");
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(manifest.at("records"), records);
    const CliRun keys =
        ctl("line show " + Quoted(path("r.db")) + " 100 --keys --records-password-file " + Quoted(path("rpw")));
    const size_t at = keys.out.find("key 0:    ");
    ASSERT_NE(at, std::string::npos) << keys.out;
    EXPECT_EQ(verified.content.find(keys.out.substr(at + 10, 32)), std::string::npos);

    // One byte of the signed content changed, and one of the signature itself.
    const std::string der = ReadFileText(path("m.der"));
    const size_t inContent = der.find("\"serial\": 101");
    ASSERT_NE(inContent, std::string::npos);
    for (const size_t where : {inContent + 11, der.size() - 10}) {
        std::string changed = der;
        changed[where] = static_cast<char>(changed[where] ^ 0x01);
        std::ofstream(path("changed.der"), std::ios::binary) << changed;
        const Opened broken = Verify(path("changed.der"), pki_.ca());
        EXPECT_NE(broken.exit, 0) << "byte " << where << " changed, yet: " << broken.content;
    }
    // Another authority's certificate does not vouch for it.
    const Opened otherCa = Verify(path("m.der"), pki_.cert("stranger"));
    EXPECT_NE(otherCa.exit, 0);
}

struct RefusedSigner {
    const char* name;
    const char* setUp;       // shell commands in the PKI directory
    const char* key;         // the key file, in the PKI directory
    const char* passphrase;  // the passphrase file's content, or nullptr for none
    const char* reason;
};

void PrintTo(const RefusedSigner& c, std::ostream* os) { *os << c.name; }

class SignerRefusal : public DeliveryPkiTest, public ::testing::WithParamInterface<RefusedSigner> {};

TEST_P(SignerRefusal, IsRefusedAndNoManifestIsWritten) {
    const RefusedSigner& c = GetParam();
    ASSERT_EQ(Shell("cd " + Quoted(work_.file("pki")) + " && " + c.setUp), 0);
    runThreeTokens();
    std::string args = "line manifest " + Quoted(path("r.db")) + " --batch 1 --sign-key " +
                       Quoted(work_.file("pki") + "/" + c.key) + " --sign-cert " + Quoted(pki_.cert("vendor")) +
                       " --out " + Quoted(path("m.der"));
    if (c.passphrase != nullptr) {
        std::ofstream(path("pp")) << c.passphrase << "\n";
        args += " --passphrase-file " + Quoted(path("pp"));
    }
    const CliRun r = ctl(args);
    EXPECT_EQ(r.exit, 1) << r.err;
    EXPECT_NE(r.err.find("cannot be used: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("vendor-pass"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(path("m.der")));
}

INSTANTIATE_TEST_SUITE_P(
    Signers, SignerRefusal,
    ::testing::Values(
        RefusedSigner{"ReadableByOthers", "chmod 644 vendor.key", "vendor.key", nullptr, "(mode 0644)"},
        RefusedSigner{"ReadableByTheGroup", "chmod 640 vendor.key", "vendor.key", nullptr, "(mode 0640)"},
        RefusedSigner{"EncryptedWithoutPassphrase",
                      "umask 077 && openssl pkey -in vendor.key -aes256 -passout pass:vendor-pass -out enc.key",
                      "enc.key", nullptr, "it is encrypted; give its passphrase in a file"},
        RefusedSigner{"WrongPassphrase",
                      "umask 077 && openssl pkey -in vendor.key -aes256 -passout pass:vendor-pass -out enc.key",
                      "enc.key", "vendor-pas", "the passphrase is wrong"},
        RefusedSigner{"AnotherCertificatesKey", "true", "customer-ec.key", nullptr,
                      "it is not the key of the certificate"},
        RefusedSigner{"NotAKey", "umask 077 && cp vendor.pem notakey.pem", "notakey.pem", nullptr,
                      "it is not a private key"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(DeliveryPkiTest, AnEncryptedKeyWithItsPassphraseSignsInPem) {
    ASSERT_EQ(Shell("cd " + Quoted(work_.file("pki")) +
                    " && umask 077 && openssl pkey -in vendor.key -aes256 -passout pass:vendor-pass -out enc.key"),
              0);
    std::ofstream(path("pp")) << "vendor-pass\n";
    runThreeTokens();
    const CliRun r = ctl("line manifest " + Quoted(path("r.db")) + " --batch 1 --sign-key " +
                         Quoted(work_.file("pki") + "/enc.key") + " --sign-cert " + Quoted(pki_.cert("vendor")) +
                         " --passphrase-file " + Quoted(path("pp")) + " --pem --out " + Quoted(path("m.pem")));
    ASSERT_EQ(r.exit, 0) << r.err;
    const Opened verified = Verify(path("m.pem"), pki_.ca(), "PEM");
    ASSERT_EQ(verified.exit, 0) << verified.content;
    EXPECT_EQ(json::parse(verified.content).at("records").size(), 3u);
}

// The same records on both engines, made through the store's interface, give the same export.
TEST_F(DeliveryPkiTest, AnExportFromPostgresEqualsTheOneFromSqlite) {
    PostgresDatabase db;
    BREVON_NEED_POSTGRES(db);
    const std::vector<std::string> stores = {path("same.db"), db.uri()};
    for (const std::string& where : stores) {
        SCOPED_TRACE(where);
        auto store = line::OpenRecordsStore(where, line::OpenMode::Create);
        ASSERT_TRUE(store) << store.text();
        ASSERT_EQ((*store)->unlockKeys("records pw").text(), "");
        const auto batch = (*store)->beginBatch(std::string(64, 'a'), "random-keys=0,3");
        ASSERT_TRUE(batch) << batch.text();
        for (uint8_t i = 0; i < 4; ++i) {
            std::vector<line::TokenKey> keys(2);
            keys[0].password = 0;
            keys[0].key = Block16(static_cast<uint8_t>(0x10 * i));
            keys[1].password = 3;
            keys[1].key = Block16(static_cast<uint8_t>(0x10 * i + 5));
            const auto r = (*store)->reserve(*batch, 500, 0xFFFFFFFF, 0x01020300u + i,
                                             i == 1 ? "Kowalski, \"Jan\"" : "ACME " + std::to_string(i), keys);
            ASSERT_TRUE(r) << r.text();
            // The third token failed: it is left out of both.
            const auto status = i == 2 ? line::RecordStatus::Failed : line::RecordStatus::Ok;
            ASSERT_EQ((*store)->complete(r->record, status, "", "", 10).text(), "");
        }
    }
    std::vector<json> contents;
    for (size_t s = 0; s < stores.size(); ++s) {
        const std::string out = path("e" + std::to_string(s) + ".der");
        const CliRun r = ctl(exportArgs(stores[s], "--to " + Quoted(pki_.cert("customer")), out));
        ASSERT_EQ(r.exit, 0) << r.err;
        const Opened plain = Decrypt(out, pki_.cert("customer"), pki_.key("customer"));
        ASSERT_EQ(plain.exit, 0) << plain.content;
        json content = json::parse(plain.content);
        content.erase("created");
        contents.push_back(content);
    }
    EXPECT_EQ(contents[0], contents[1]);
    ASSERT_EQ(contents[0].at("tokens").size(), 3u);
    EXPECT_EQ(contents[0].at("tokens")[1].at("label"), "Kowalski, \"Jan\"");
    EXPECT_EQ(contents[0].at("tokens")[2].at("keys")[1].at("key"), Hex(Block16(0x35).data(), 16));
    EXPECT_EQ(report(stores[1]).at("exports").size(), 1u);
}

// A batch shared by stations on the server is delivered whole by its name:
// every station's ok tokens, and only that batch's.
TEST_F(DeliveryPkiTest, ANamedBatchIsExportedAcrossItsStations) {
    PostgresDatabase db;
    BREVON_NEED_POSTGRES(db);
    {
        auto made = line::OpenRecordsStore(db.uri(), line::OpenMode::Create);
        ASSERT_TRUE(made) << made.text();
    }
    const struct {
        const char* station;
        const char* batch;
        uint8_t key;
    } runs[] = {{"line-1", "order-7", 0x10}, {"line-2", "order-7", 0x20}, {"line-3", "", 0x30}};
    for (const auto& run : runs) {
        SCOPED_TRACE(run.station);
        auto store = line::OpenRecordsStore(db.uri(), line::OpenMode::MustExist);
        ASSERT_TRUE(store) << store.text();
        ASSERT_EQ((*store)->unlockKeys("records pw").text(), "");
        const auto batch =
            (*store)->beginBatch(std::string(64, 'c'), "random-keys=0", run.station, run.batch, "random-keys=0");
        ASSERT_TRUE(batch) << batch.text();
        std::vector<line::TokenKey> keys(1);
        keys[0].key = Block16(run.key);
        const auto r = (*store)->reserve(*batch, 1, 0xFFFFFFFF, 0x01020304u, run.station, keys);
        ASSERT_TRUE(r) << r.text();
        ASSERT_EQ((*store)->complete(r->record, line::RecordStatus::Ok, "", "", 5).text(), "");
    }
    const CliRun r =
        ctl("line export " + Quoted(db.uri()) + " --batch order-7 --to " + Quoted(pki_.cert("customer")) + " --out " +
            Quoted(path("k.der")) + " --records-password-file " + Quoted(path("rpw")) + " --station office");
    ASSERT_EQ(r.exit, 0) << r.err;
    const Opened plain = Decrypt(path("k.der"), pki_.cert("customer"), pki_.key("customer"));
    ASSERT_EQ(plain.exit, 0) << plain.content;
    const json content = json::parse(plain.content);
    EXPECT_EQ(content.at("batch"), "order-7");
    ASSERT_EQ(content.at("tokens").size(), 2u) << plain.content;
    EXPECT_EQ(content.at("tokens")[0].at("label"), "line-1");
    EXPECT_EQ(content.at("tokens")[1].at("label"), "line-2");
    EXPECT_EQ(content.at("tokens")[1].at("keys")[0].at("key"), Hex(Block16(0x20).data(), 16));
    const json exports = report(db.uri()).at("exports");
    ASSERT_EQ(exports.size(), 1u);
    EXPECT_EQ(exports[0].at("batch"), "order-7");
    EXPECT_EQ(exports[0].at("station"), "office");
    EXPECT_EQ(exports[0].at("tokens"), 2);
    // The manifest of the shared batch names both stations and both runs.
    const CliRun m =
        ctl("line manifest " + Quoted(db.uri()) + " --batch order-7 --sign-key " + Quoted(pki_.key("vendor")) +
            " --sign-cert " + Quoted(pki_.cert("vendor")) + " --out " + Quoted(path("m.der")));
    ASSERT_EQ(m.exit, 0) << m.err;
    const Opened verified = Verify(path("m.der"), pki_.ca());
    ASSERT_EQ(verified.exit, 0) << verified.content;
    const json manifest = json::parse(verified.content);
    EXPECT_EQ(manifest.at("stations"), json::array({"line-1", "line-2"}));
    EXPECT_EQ(manifest.at("runs").size(), 2u);
    EXPECT_EQ(manifest.at("records").size(), 2u);
    // A name no batch has is refused.
    const CliRun none =
        ctl("line export " + Quoted(db.uri()) + " --batch order-8 --to " + Quoted(pki_.cert("customer")) + " --out " +
            Quoted(path("k8.der")) + " --records-password-file " + Quoted(path("rpw")));
    EXPECT_EQ(none.exit, 1);
    EXPECT_NE(none.err.find("No batch 'order-8'"), std::string::npos) << none.err;
    EXPECT_FALSE(std::filesystem::exists(path("k8.der")));
}

// The station role of the README (SELECT, INSERT, UPDATE) exports and
// records it; the migration that makes the exports table gives the roles
// that may add records what exports need, and no DELETE. An export that
// cannot be recorded is taken back: no delivery goes out unrecorded.
TEST_F(DeliveryPkiTest, AStationRoleExportsAfterTheMigrationThatMadeTheTable) {
    PostgresDatabase fresh;
    BREVON_NEED_POSTGRES(fresh);
    const std::string migrate = fresh.name() + "_migrate", station = fresh.name() + "_station";
    ASSERT_EQ(fresh.exec("CREATE ROLE " + migrate + " LOGIN; CREATE ROLE " + station +
                         " LOGIN;"
                         "ALTER DATABASE " +
                         fresh.name() + " OWNER TO " + migrate +
                         ";"
                         "ALTER SCHEMA public OWNER TO " +
                         migrate),
              "");
    ASSERT_EQ(ctl("line init '" + fresh.uri(migrate) + "'").exit, 0);
    // The store as it was before exports: the station's rights given then.
    ASSERT_EQ(fresh.exec("SET ROLE " + migrate +
                         ";" + kPgUndoVersionSix + " DROP TABLE exports; UPDATE schema_version SET version = 4;"
                         "GRANT SELECT, INSERT, UPDATE ON ALL TABLES IN SCHEMA public TO " +
                         station + "; GRANT USAGE ON ALL SEQUENCES IN SCHEMA public TO " + station),
              "");
    // The migration role brings it up to date (any command that writes).
    const CliRun upgraded = ctl("line recover --station nobody '" + fresh.uri(migrate) + "'");
    ASSERT_EQ(upgraded.exit, 0) << upgraded.err;
    {
        auto store = line::OpenRecordsStore(fresh.uri(station), line::OpenMode::MustExist);
        ASSERT_TRUE(store) << store.text();
        ASSERT_EQ((*store)->unlockKeys("records pw").text(), "");
        const auto batch = (*store)->beginBatch(std::string(64, 'b'), "");
        ASSERT_TRUE(batch) << batch.text();
        std::vector<line::TokenKey> keys(1);
        keys[0].key = Block16(0x42);
        const auto r = (*store)->reserve(*batch, 1, 0xFFFFFFFF, 0x01020304u, "", keys);
        ASSERT_TRUE(r) << r.text();
        ASSERT_EQ((*store)->complete(r->record, line::RecordStatus::Ok, "", "", 5).text(), "");
    }
    const CliRun exported = ctl(exportArgs(fresh.uri(station), "--to " + Quoted(pki_.cert("customer")), path("k.der")));
    ASSERT_EQ(exported.exit, 0) << exported.err;
    EXPECT_EQ(report(fresh.uri(station)).at("exports").size(), 1u);
    PGconn* c = PQconnectdb(fresh.uri(station).c_str());
    PGresult* del = PQexec(c, "DELETE FROM exports");
    EXPECT_NE(std::string(PQresultErrorMessage(del)).find("permission denied"), std::string::npos);
    PQclear(del);
    PQfinish(c);

    // Without the right to record it, an export is not delivered: the file written is taken back.
    ASSERT_EQ(fresh.exec("SET ROLE " + migrate + "; REVOKE INSERT ON exports FROM " + station), "");
    const CliRun unrecorded =
        ctl(exportArgs(fresh.uri(station), "--to " + Quoted(pki_.cert("customer")), path("k2.der")));
    EXPECT_EQ(unrecorded.exit, 1) << unrecorded.err;
    EXPECT_NE(unrecorded.err.find("The export is not delivered"), std::string::npos) << unrecorded.err;
    EXPECT_NE(unrecorded.err.find("permission denied"), std::string::npos) << unrecorded.err;
    EXPECT_FALSE(std::filesystem::exists(path("k2.der")));
    EXPECT_EQ(report(fresh.uri(station)).at("exports").size(), 1u);
    EXPECT_EQ(fresh.exec("DROP OWNED BY " + station + "; DROP ROLE " + station), "");
    PgExec(fresh.server(), "postgres", "DROP DATABASE " + fresh.name() + " WITH (FORCE)");
    EXPECT_EQ(PgExec(fresh.server(), "postgres", "DROP ROLE " + migrate), "");
}

// The floor's view of a run with a failed and a not-verified token: the
// events, read as a consumer would, say what the records say.
TEST_F(DeliveryTest, TheEventStreamOfARunMatchesItsRecords) {
    // Nothing can be read back or exercised: a programmed token is not verified.
    saveProject(blindProject());
    std::ofstream(path("data.csv")) << "label\nfirst\nsecond\n";
    // The first token leaves the socket in the middle of its programming.
    put(sim::MakeFreshToken(kId));
    ASSERT_EQ(ctl("sim fault 01020304 --at 12 --unplug").exit, 0);
    Background line({"line",
                     "run",
                     path("p.bvp"),
                     "--records",
                     path("r.db"),
                     "--create-records",
                     "--password-file",
                     path("pw"),
                     "--count",
                     "2",
                     "--serial",
                     "40:0:12",
                     "--data",
                     path("data.csv"),
                     "--random-keys",
                     "3",
                     "--records-password-file",
                     path("rpw"),
                     "--events",
                     path("events.jsonl")},
                    path("run.out"), path("run.err"));
    // The consumer follows the file; after the first token's end the next one is plugged.
    ASSERT_TRUE(
        WaitUntil([&] { return ReadFileText(path("events.jsonl")).find("token_finished") != std::string::npos; }, 60s))
        << line.err();
    Background feeder({"sim", "feed", "1", "--idle", "100", "--keep"}, path("feed.out"), path("feed.err"));
    const auto exit = line.wait(60s);
    ASSERT_TRUE(exit) << line.err();
    EXPECT_EQ(*exit, 1) << line.err();
    ASSERT_TRUE(feeder.wait(30s).has_value());

    std::vector<json> events;
    std::istringstream lines(ReadFileText(path("events.jsonl")));
    for (std::string text; std::getline(lines, text);) events.push_back(json::parse(text));
    ASSERT_GE(events.size(), 6u);
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].at("version"), 1);
        EXPECT_EQ(events[i].at("seq"), i + 1);
        EXPECT_EQ(events[i].at("time").get<std::string>().size(), 20u);
    }
    EXPECT_EQ(events.front().at("event"), "run_started");
    EXPECT_EQ(events.front().at("batch"), 1);
    EXPECT_EQ(events.front().at("project_hash").get<std::string>().size(), 64u);
    EXPECT_EQ(events.back().at("event"), "run_ended");
    EXPECT_EQ(events.back().at("ok"), 0);
    EXPECT_EQ(events.back().at("failed"), 1);
    EXPECT_EQ(events.back().at("not_verified"), 1);

    const json records = report(path("r.db")).at("records");
    ASSERT_EQ(records.size(), 2u);
    std::vector<json> started, finished;
    for (const json& e : events) {
        if (e.at("event") == "token_started") started.push_back(e);
        if (e.at("event") == "token_finished") finished.push_back(e);
    }
    ASSERT_EQ(started.size(), 2u);
    ASSERT_EQ(finished.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const json& r = records[i];
        EXPECT_EQ(started[i].at("serial"), r.at("serial"));
        EXPECT_EQ(started[i].at("row"), r.at("data_row"));
        EXPECT_EQ(started[i].at("label"), r.at("label"));
        EXPECT_EQ(finished[i].at("status"), r.at("status"));
        EXPECT_EQ(finished[i].at("serial"), r.at("serial"));
        EXPECT_EQ(finished[i].at("token_id"), r.at("token_id"));
        EXPECT_EQ(finished[i].at("duration_ms"), r.at("duration_ms"));
        EXPECT_EQ(finished[i].at("step"), r.at("step"));
        EXPECT_EQ(finished[i].at("reason"), r.at("message"));
        EXPECT_EQ(finished[i].at("record"), started[i].at("record"));
    }
    EXPECT_EQ(records[0].at("status"), "failed");
    EXPECT_EQ(records[1].at("status"), "not-verified");
    // The steps of the second token, in order, between its start and its end
    // (a check that proved nothing is no verify step done).
    std::vector<std::string> steps;
    bool inSecond = false;
    for (const json& e : events) {
        if (e.at("event") == "token_started" && e.at("seq") == started[1].at("seq")) inSecond = true;
        if (inSecond && e.at("event") == "step_done")
            steps.push_back(e.at("step").get<std::string>() +
                            (e.contains("program_step") ? std::to_string(e.at("program_step").get<int>()) : ""));
        if (e.at("event") == "token_finished") inSecond = inSecond && e.at("seq") < started[1].at("seq");
    }
    EXPECT_EQ(steps, (std::vector<std::string>{"program1", "program2", "program3", "program4", "program5", "program6",
                                               "program7", "program8"}));
    // Nothing secret in the stream: not the project's keys, not the token's random key.
    const std::string stream = ReadFileText(path("events.jsonl"));
    EXPECT_EQ(stream.find(Hex(Block16(0xA0).data(), 16)), std::string::npos);
    EXPECT_EQ(stream.find("records pw"), std::string::npos);
    const CliRun shown =
        ctl("line show " + Quoted(path("r.db")) + " 41 --keys --records-password-file " + Quoted(path("rpw")));
    const size_t at = shown.out.find("key 3:    ");
    ASSERT_NE(at, std::string::npos) << shown.out;
    EXPECT_EQ(stream.find(shown.out.substr(at + 10, 32)), std::string::npos);
}

// A reader that goes away after the first event does not stop the line.
TEST_F(DeliveryTest, AReaderThatGoesAwayDoesNotStopTheLine) {
    Background feeder({"sim", "feed", "3", "--idle", "100", "--keep"}, path("feed.out"), path("feed.err"));
    const std::string script = path("pipe.sh");
    std::ofstream(script) << "'" << (BinDir() / "brevonctl").string() << "' " << runArgs("--count 3 --serial 1:0:12")
                          << " --events - 2>" << Quoted(path("run.err")) << " | head -n 1 >" << Quoted(path("first"))
                          << "\necho \"${PIPESTATUS[0]}\"\n";
    std::string status;
    ASSERT_EQ(Shell("timeout -s KILL 120 bash " + Quoted(script), &status), 0) << status;
    EXPECT_EQ(status, "0\n") << ReadFileText(path("run.err"));
    ASSERT_TRUE(feeder.wait(30s).has_value());
    EXPECT_EQ(json::parse(ReadFileText(path("first"))).at("event"), "run_started");
    const json records = report(path("r.db")).at("records");
    ASSERT_EQ(records.size(), 3u);
    for (const json& r : records) EXPECT_EQ(r.at("status"), "ok");
    // The per-token lines went to standard error, out of the stream's way, and the operator is told once.
    const std::string err = ReadFileText(path("run.err"));
    EXPECT_NE(err.find("token 01.02.03.04 serial 3 ok"), std::string::npos) << err;
    const std::string ended = "Strumień zdarzeń przerwany (";
    EXPECT_NE(err.find(ended), std::string::npos) << err;
    EXPECT_EQ(err.find(ended), err.rfind(ended)) << err;
}

// An events FIFO nobody reads is refused at once (no hang), before anything is recorded.
TEST_F(DeliveryTest, AnEventsFifoWithoutAReaderIsRefusedBeforeTheRun) {
    ASSERT_EQ(mkfifo(path("events").c_str(), 0600), 0);
    const CliRun run = ctl(runArgs("--count 1 --serial 1:0:12 --events " + Quoted(path("events"))));
    EXPECT_EQ(run.exit, 1) << run.err;
    EXPECT_NE(run.err.find("Cannot open the events file '" + path("events") + "'"), std::string::npos) << run.err;
    EXPECT_FALSE(std::filesystem::exists(path("r.db")));
}

}  // namespace
}  // namespace brevon::test
