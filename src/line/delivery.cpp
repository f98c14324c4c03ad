/*
 * Turns a batch into two CMS structures: a JSON list of token keys encrypted for recipient
 * certificates, and a JSON manifest signed with its content attached. Certificates and the signing
 * key are read and checked first; the resulting objects then go to the sealing and signing
 * functions, which share one DER or PEM encoder. The functions that build the JSON do no
 * cryptography, and the key text stays in secure buffers until it is written into the cipher
 * chain. When sealing, signing or encoding fails, OpenSSL's queued reason is added to the message.
 */
#include "line/delivery.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
// After pem.h: its declarations of the PEM functions are made with pem.h's macros.
#include <openssl/cms.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "platform/text_codec.h"

namespace brevon::line {

namespace {

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct CmsFree {
    void operator()(CMS_ContentInfo* c) const { CMS_ContentInfo_free(c); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, CmsFree>;

// OpenSSL's oldest queued reason, the queue emptied; `fallback` when it gave none.
std::string OpenSslReason(const std::string& fallback) {
    const unsigned long e = ERR_get_error();
    // The queue belongs to the thread, so entries left behind would be reported as the reason for
    // a later, unrelated failure.
    ERR_clear_error();
    if (e == 0) return fallback;
    const char* reason = ERR_reason_error_string(e);
    return reason != nullptr ? fallback + " (" + reason + ")" : fallback;
}

std::string SubjectText(X509* x) {
    BioPtr out(BIO_new(BIO_s_mem()));
    if (!out || X509_NAME_print_ex(out.get(), X509_get_subject_name(x), 0, XN_FLAG_RFC2253) < 0) return {};
    char* data = nullptr;
    // BIO_get_mem_data lends a pointer into the BIO's own buffer, so the text has to be copied
    // before `out` frees it.
    const long n = BIO_get_mem_data(out.get(), &data);
    return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// Hashes the certificate's DER encoding, so a PEM and a DER file of the same certificate give the
// same text: 32 bytes as 64 hex digits and 31 colons. Empty when the digest fails.
std::string FingerprintText(X509* x) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (X509_digest(x, EVP_sha256(), md, &n) != 1) return {};
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
        char byte[4];
        std::snprintf(byte, sizeof byte, i == 0 ? "%02X" : ":%02X", md[i]);
        out += byte;
    }
    return out;
}

// The bytes out of a memory BIO.
std::vector<uint8_t> BioBytes(BIO* b) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(b, &data);
    return n > 0 ? std::vector<uint8_t>(data, data + n) : std::vector<uint8_t>();
}

// The CMS structure as DER or PEM bytes.
ResultOr<std::vector<uint8_t>> Encoded(CMS_ContentInfo* cms, bool pem) {
    BioPtr out(BIO_new(BIO_s_mem()));
    if (!out) return Result::FailMessage(MessageId::DeliveryFailed, "out of memory");
    const int written = pem ? PEM_write_bio_CMS(out.get(), cms) : i2d_CMS_bio(out.get(), cms);
    if (written != 1)
        return Result::FailMessage(MessageId::DeliveryFailed, OpenSslReason("cannot encode the CMS structure").c_str());
    return BioBytes(out.get());
}

// JSON string escaping for text that may sit in a secret buffer.
void AppendJsonString(platform::SecureString& out, std::string_view text) {
    out.push_back('"');
    for (const char c : text) {
        // Made unsigned so that bytes from 0x80 up, as in UTF-8 sequences, do not compare as
        // negative and get escaped as control characters. They pass through unchanged.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (u < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04X", u);
            out.append(escaped);
        } else {
            out.push_back(c);
        }
    }
    out.push_back('"');
}

nlohmann::json RunJson(const BatchRecord& b) {
    return {{"batch", b.id},        {"project_hash", b.projectHash}, {"options", b.options},
            {"started", b.started}, {"station", b.station},          {"name", b.name}};
}

}  // namespace

ResultOr<Certificate> ReadCertificate(const std::string& path, bool forEncryption) {
    const auto refuse = [&](const std::string& why) {
        return Result::FailMessage(MessageId::DeliveryCertificateRefused, path.c_str(), why.c_str());
    };
    std::string bytes;
    if (const Result read = platform::ReadRegularFile(path, kMaxCertificateFile, bytes); !read)
        return refuse(read.message());
    // PEM is tried first, then DER on the same bytes; `raw` stays null only when both fail.
    X509* raw = nullptr;
    {
        BioPtr in(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
        raw = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr);
    }
    if (raw == nullptr) {
        // d2i_X509 advances the pointer it is given, so it gets a separate one.
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
        raw = d2i_X509(nullptr, &p, static_cast<long>(bytes.size()));
    }
    // The failed PEM attempt queues errors even when DER then succeeds; they must not turn up in a
    // later message.
    ERR_clear_error();
    if (raw == nullptr) return refuse("it is not an X.509 certificate (PEM or DER)");
    Certificate c;
    // Ownership passes to the shared pointer before the checks, so every refusal below frees the
    // certificate. Copies of a Certificate share this one handle.
    c.x509_.reset(raw, X509_free);
    c.path_ = path;
    c.subject_ = SubjectText(raw);
    c.fingerprint_ = FingerprintText(raw);

    // X509_cmp_current_time is negative for a time that is not later than now, positive for a
    // later one and 0 on error. Both comparisons include 0, so a date that cannot be read is
    // refused too.
    if (X509_cmp_current_time(X509_get0_notBefore(raw)) >= 0) return refuse("it is not valid yet");
    if (X509_cmp_current_time(X509_get0_notAfter(raw)) <= 0) return refuse("it has expired");
    const EVP_PKEY* key = X509_get0_pubkey(raw);
    if (key == nullptr) return refuse("its public key cannot be read");
    const int type = EVP_PKEY_get_base_id(key);
    // Without a key usage extension every use is allowed (RFC 5280, 4.2.1.3).
    const bool limited = (X509_get_extension_flags(raw) & EXFLAG_KUSAGE) != 0;
    const uint32_t usage = X509_get_key_usage(raw);
    // The usage bit that counts depends on how the content key reaches the recipient: RSA encrypts
    // it directly, while EC agrees on a key that wraps it. An RSA-PSS key has a type of its own
    // and ends in the last branch.
    if (forEncryption) {
        if (type == EVP_PKEY_RSA) {
            if (limited && (usage & KU_KEY_ENCIPHERMENT) == 0)
                return refuse("its key usage does not allow key encipherment (keyEncipherment)");
        } else if (type == EVP_PKEY_EC) {
            if (limited && (usage & KU_KEY_AGREEMENT) == 0)
                return refuse("its key usage does not allow key agreement (keyAgreement)");
        } else {
            return refuse("its key is neither RSA nor EC, so nothing can be encrypted for it");
        }
    } else if (limited && (usage & (KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION)) == 0) {
        // Either bit is enough, so a certificate marked only for non-repudiation is accepted for
        // signing.
        return refuse("its key usage does not allow signing (digitalSignature)");
    }
    return c;
}

ResultOr<Signer> ReadSigner(const std::string& keyPath, const std::string& certificatePath,
                            const std::optional<platform::SecureString>& passphrase) {
    const auto refuse = [&](const std::string& why) {
        return Result::FailMessage(MessageId::DeliverySignerRefused, keyPath.c_str(), why.c_str());
    };
    auto certificate = ReadCertificate(certificatePath, false);
    if (!certificate) return certificate.result();

    platform::OpenOptions options;
    options.maxSize = kMaxCertificateFile;
    options.lock = platform::FileLock::Shared;
    const ResultOr<platform::RegularFile> opened = platform::OpenRegularFile(keyPath, options);
    if (!opened) return refuse(opened.message());
    const platform::RegularFile& file = *opened;
    struct stat st {};
    // Asks the open descriptor rather than the path, so the permissions checked belong to the very
    // file that is read below, even if the path is replaced meanwhile.
    if (fstat(file.fd(), &st) != 0) return refuse("cannot read its permissions");
    // Any group or other bit refuses the file: 0600 and 0400 pass, 0640 does not.
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return refuse(std::string("others than its owner may read or change it (mode ") + mode + "); chmod 600 it");
    }
    platform::SecureString pemText;
    if (const Result read = platform::ReadSecretFromDescriptor(file.fd(), kMaxCertificateFile, pemText, keyPath); !read)
        return refuse(read.message());

    // Carries state through the callback's untyped pointer: the passphrase to offer, and whether
    // OpenSSL asked for one at all. The latter tells the failures apart after parsing.
    struct Ask {
        const std::optional<platform::SecureString>* passphrase;
        bool asked = false;
    } ask{&passphrase};
    const auto callback = [](char* buf, int size, int, void* u) -> int {
        auto* a = static_cast<Ask*>(u);
        a->asked = true;
        // A negative return tells OpenSSL that there is no passphrase, which makes the parse fail.
        // Supplying this callback also replaces OpenSSL's default one, which would prompt on the
        // terminal.
        if (!a->passphrase->has_value()) return -1;
        const std::string_view p = (*a->passphrase)->view();
        // A passphrase longer than OpenSSL's buffer is refused, not cut short. The returned length
        // delimits it, so no terminator is written.
        if (p.size() > static_cast<size_t>(size)) return -1;
        for (size_t i = 0; i < p.size(); ++i) buf[i] = p[i];
        return static_cast<int>(p.size());
    };
    EVP_PKEY* key = nullptr;
    {
        BioPtr in(BIO_new_mem_buf(pemText.data(), static_cast<int>(pemText.size())));
        key = PEM_read_bio_PrivateKey(in.get(), nullptr, callback, &ask);
    }
    ERR_clear_error();
    // Decoding can leave passphrase or key bytes on the stack, so this comes before any of the
    // returns below.
    platform::WipeStack();
    if (key == nullptr) {
        // Asked with nothing to offer means an encrypted key without a passphrase; asked with one
        // on offer counts as a wrong passphrase; never asked means the text was no readable PEM
        // key.
        if (ask.asked && !passphrase) return refuse("it is encrypted; give its passphrase in a file");
        if (ask.asked) return refuse("the passphrase is wrong");
        return refuse("it is not a private key in PEM form");
    }
    Signer s;
    s.key_.reset(key, EVP_PKEY_free);
    // Compares the private key with the certificate's public key, so that a mismatched pair is
    // refused here, with both paths named, rather than at signing time.
    if (X509_check_private_key(certificate->handle(), key) != 1) {
        ERR_clear_error();
        return refuse("it is not the key of the certificate '" + certificatePath + "'");
    }
    s.certificate_ = std::move(certificate).value();
    return s;
}

// Writes the JSON by hand because a JSON library's tree and output string would hold the keys in
// ordinary memory that is not wiped. Only values that are not secret, such as password numbers and
// serials, pass through a plain std::string.
platform::SecureString KeysContent(const DeliveredBatch& batch, const std::vector<DeliveredToken>& tokens) {
    platform::SecureString out;
    // An estimate that keeps reallocation rare: 10 tokens reserve 256 + 10 * 192 = 2176 bytes.
    out.reserve(256 + tokens.size() * 192);
    out.append("{\"format\": ");
    AppendJsonString(out, kKeysFormat);
    out.append(", \"version\": " + std::to_string(kDeliveryFormatVersion) + ", \"batch\": ");
    AppendJsonString(out, batch.batch);
    out.append(", \"created\": ");
    AppendJsonString(out, batch.created);
    out.append(", \"tokens\": [");
    bool first = true;
    for (const DeliveredToken& t : tokens) {
        // The line break comes before each token and the comma only from the second on, so an
        // empty list still closes as valid JSON.
        out.append(first ? "\n" : ",\n");
        first = false;
        out.append("{\"token_id\": ");
        // A missing token ID becomes an empty string but a missing serial becomes null, the same
        // as in the manifest.
        AppendJsonString(out, t.record.tokenId ? IdText(*t.record.tokenId) : std::string());
        out.append(", \"serial\": " + (t.record.serial ? std::to_string(*t.record.serial) : std::string("null")));
        out.append(", \"label\": ");
        AppendJsonString(out, t.record.label);
        out.append(", \"keys\": [");
        for (size_t k = 0; k < t.keys.size(); ++k) {
            if (k > 0) out.append(", ");
            out.append("{\"password\": " + std::to_string(t.keys[k].password) + ", \"key\": \"");
            out.append(platform::SecureHex(t.keys[k].key.data(), t.keys[k].key.size()));
            out.append("\"}");
        }
        out.append("]}");
    }
    out.append("\n]}\n");
    return out;
}

std::string ManifestContent(const DeliveredBatch& batch, const std::vector<TokenRecord>& records) {
    nlohmann::json runs = nlohmann::json::array();
    nlohmann::json stations = nlohmann::json::array();
    for (const BatchRecord& b : batch.runs) {
        runs.push_back(RunJson(b));
        // Keeps each station once, in order of first appearance: runs at A, B, A give [A, B].
        if (std::find(stations.begin(), stations.end(), b.station) == stations.end()) stations.push_back(b.station);
    }
    nlohmann::json list = nlohmann::json::array();
    for (const TokenRecord& r : records) {
        list.push_back({{"batch", r.batch},
                        {"token_id", r.tokenId ? IdText(*r.tokenId) : std::string()},
                        {"serial", r.serial ? nlohmann::json(*r.serial) : nlohmann::json(nullptr)},
                        {"label", r.label},
                        {"status", StatusName(r.status)},
                        {"step", r.step},
                        {"message", r.message},
                        {"station", r.station},
                        {"time", r.time},
                        {"duration_ms", r.durationMs},
                        {"data_hash", r.dataHash},
                        {"data_row", r.dataRow ? nlohmann::json(*r.dataRow) : nlohmann::json(nullptr)}});
    }
    // The top-level project hash is the first run's, or empty when there are no runs; each entry
    // under `runs` carries its own.
    const nlohmann::json manifest = {
        {"format", kManifestFormat},
        {"version", kDeliveryFormatVersion},
        {"batch", batch.batch},
        {"created", batch.created},
        {"project_hash", batch.runs.empty() ? std::string() : batch.runs.front().projectHash},
        {"stations", stations},
        {"runs", runs},
        {"records", list},
    };
    // One space of indentation per level, with object keys in alphabetical order rather than the
    // order above. Strings must be valid UTF-8, since dump throws on others by default.
    return manifest.dump(1) + "\n";
}

ResultOr<std::vector<uint8_t>> SealContent(const platform::SecureString& content,
                                           const std::vector<Certificate>& recipients, bool pem) {
    const auto fail = [](const std::string& why) {
        return Result::FailMessage(MessageId::DeliveryFailed, OpenSslReason(why).c_str());
    };
    if (recipients.empty()) return fail("no recipient");
    // CMS_PARTIAL leaves the structure open, so recipients can be added and the content written
    // afterwards. CMS_BINARY keeps the bytes as they are, without converting line ends.
    CmsPtr cms(CMS_encrypt(nullptr, nullptr, EVP_aes_256_cbc(), CMS_BINARY | CMS_PARTIAL));
    if (!cms) return fail("cannot start the envelope");
    for (const Certificate& c : recipients) {
        // CMS_KEY_PARAM creates the key context that the settings below need; without it the
        // parameters could not be changed. The returned entry belongs to `cms` and must not be
        // freed.
        CMS_RecipientInfo* ri = CMS_add1_recipient_cert(cms.get(), c.handle(), CMS_KEY_PARAM);
        if (ri == nullptr) return fail("cannot add the recipient '" + c.path() + "'");
        // An RSA certificate yields a key transport entry and an EC certificate a key agreement
        // entry, the two kinds that ReadCertificate accepts for encryption.
        if (CMS_RecipientInfo_type(ri) == CMS_RECIPINFO_TRANS) {
            // OAEP with SHA-256 rather than PKCS #1 v1.5 for the content key.
            EVP_PKEY_CTX* ctx = CMS_RecipientInfo_get0_pkey_ctx(ri);
            if (ctx == nullptr || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) <= 0 ||
                EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) <= 0 ||
                EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) <= 0)
                return fail("cannot set RSA-OAEP for the recipient '" + c.path() + "'");
        } else if (CMS_RecipientInfo_type(ri) == CMS_RECIPINFO_AGREE) {
            // The key derivation with SHA-256 rather than the default SHA-1.
            EVP_PKEY_CTX* ctx = CMS_RecipientInfo_get0_pkey_ctx(ri);
            if (ctx == nullptr || EVP_PKEY_CTX_set_ecdh_kdf_md(ctx, EVP_sha256()) <= 0)
                return fail("cannot set the key derivation for the recipient '" + c.path() + "'");
        }
    }
    // Written straight into the encrypting chain from the wiped buffer:
    // CMS_final would copy it through a buffering BIO whose buffer is freed
    // without being cleared. The cipher BIO clears its own; what is left on
    // the stack is cleared below.
    bool sealed = false;
    // Starting the content wraps its key for the recipients, so all of them, with their
    // parameters, must be in place by now.
    if (BIO* chain = CMS_dataInit(cms.get(), nullptr); chain != nullptr) {
        // The order matters: the flush pushes out the last padded cipher block, and only then can
        // CMS_dataFinal store the complete ciphertext. The first failing step skips the rest, but
        // the chain is freed either way.
        sealed = BIO_write(chain, content.data(), static_cast<int>(content.size())) == static_cast<int>(content.size()) &&
                 BIO_flush(chain) == 1 && CMS_dataFinal(cms.get(), chain) == 1;
        BIO_free_all(chain);
    }
    platform::WipeStack();
    // Reported only after the chain is freed and the stack wiped, so a failure gets the same
    // cleanup as a success.
    if (!sealed) return fail("cannot encrypt the export");
    return Encoded(cms.get(), pem);
}

ResultOr<std::vector<uint8_t>> SignContent(const std::string& content, const Signer& signer, bool pem) {
    BioPtr in(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    // Without CMS_DETACHED the content is embedded, and without CMS_NOCERTS the signer's
    // certificate is too. As CMS_PARTIAL is absent, the signature is complete on return and `in`
    // is no longer needed.
    CmsPtr cms(in ? CMS_sign(signer.certificate().handle(), signer.key(), nullptr, in.get(), CMS_BINARY) : nullptr);
    platform::WipeStack();
    if (!cms) return Result::FailMessage(MessageId::DeliveryFailed, OpenSslReason("cannot sign the manifest").c_str());
    return Encoded(cms.get(), pem);
}

}  // namespace brevon::line
