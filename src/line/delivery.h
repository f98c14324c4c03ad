#pragma once
#ifndef BREVON_LAYER_USES_LINE
#error "this target's layer may not use line/ (cmake/BrevonLayers.cmake)"
#endif
// What a batch's customer receives, in formats the OpenSSL command line
// reads without anything of ours: the batch's random keys sealed to the
// customer's certificates (CMS EnvelopedData, AES-256-CBC content, RSA-OAEP
// with SHA-256 or ECDH per recipient) and a signed manifest of what every
// token holds (CMS SignedData with the content attached). The plain key
// export exists only in wiped memory; it is sealed from there.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "line/records.h"
#include "platform/secure.h"

struct x509_st;
struct evp_pkey_st;

namespace brevon::line {

// The documented content formats' names and versions (the man page's
// "DELIVERY FORMATS"); a reader checks both before anything else.
inline constexpr const char* kKeysFormat = "brevonedit-keys";
inline constexpr const char* kManifestFormat = "brevonedit-manifest";
inline constexpr int kDeliveryFormatVersion = 1;

// Largest certificate or key file taken.
inline constexpr size_t kMaxCertificateFile = 256 * 1024;

// An X.509 certificate read from a file and found fit for one use.
class Certificate {
public:
    const std::string& path() const { return path_; }
    const std::string& subject() const { return subject_; }          // RFC 2253
    const std::string& fingerprint() const { return fingerprint_; }  // SHA-256, "AB:CD:…"
    x509_st* handle() const { return x509_.get(); }

private:
    friend ResultOr<Certificate> ReadCertificate(const std::string& path, bool forEncryption);
    std::string path_;
    std::string subject_;
    std::string fingerprint_;
    std::shared_ptr<x509_st> x509_;
};

// The certificate in `path` (PEM or DER), refused with the reason unless it
// is valid now and its key can do the job: for encryption an RSA key that
// may encipher keys or an EC key that may agree keys; for signing a key
// that may sign. Failure: DeliveryCertificateRefused.
ResultOr<Certificate> ReadCertificate(const std::string& path, bool forEncryption);

// A signing key with its certificate.
class Signer {
public:
    const Certificate& certificate() const { return certificate_; }
    evp_pkey_st* key() const { return key_.get(); }

private:
    friend ResultOr<Signer> ReadSigner(const std::string& keyPath, const std::string& certificatePath,
                                       const std::optional<platform::SecureString>& passphrase);
    Certificate certificate_;
    std::shared_ptr<evp_pkey_st> key_;
};

// The private key in `keyPath` (PEM, encrypted or not) and its certificate.
// Refused: a key file that others than its owner may read or write, an
// encrypted key without a passphrase or with a wrong one, a key that is not
// the certificate's. Failure: DeliverySignerRefused (or the certificate's).
ResultOr<Signer> ReadSigner(const std::string& keyPath, const std::string& certificatePath,
                            const std::optional<platform::SecureString>& passphrase);

// One delivered token with its keys (which only the key export carries).
struct DeliveredToken {
    TokenRecord record;
    std::vector<TokenKey> keys;
};

// What the key export and the manifest say of the batch.
struct DeliveredBatch {
    std::string batch;    // the run's ID, or the shared batch's name
    std::string created;  // ISO 8601 UTC
    std::vector<BatchRecord> runs;
};

// The plain key export (JSON, one token a line), built in wiped memory.
platform::SecureString KeysContent(const DeliveredBatch& batch, const std::vector<DeliveredToken>& tokens);

// The manifest's content (JSON): the batch, its runs and every record, never a key.
std::string ManifestContent(const DeliveredBatch& batch, const std::vector<TokenRecord>& records);

// `content` sealed for every recipient, as DER or PEM bytes. Failure: DeliveryFailed.
ResultOr<std::vector<uint8_t>> SealContent(const platform::SecureString& content,
                                           const std::vector<Certificate>& recipients, bool pem);

// `content` signed, the content attached, as DER or PEM bytes. Failure: DeliveryFailed.
ResultOr<std::vector<uint8_t>> SignContent(const std::string& content, const Signer& signer, bool pem);

}  // namespace brevon::line
