// Manifest signatures: RSA-3072, RSASSA-PKCS1-v1_5 with SHA-256 over the exact
// bytes of launcher/manifest.json, stored raw (384 bytes) beside it as
// manifest.json.sig. The standard form, so that
//   openssl dgst -sha256 -verify PUBLIC.pem -signature manifest.json.sig manifest.json
// checks it too. All cryptography is OpenSSL's EVP interface.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/evp.h>

namespace hm {

// The key size the launcher pins and the signature length that follows from it.
inline constexpr int kSigningKeyBits = 3072;
inline constexpr std::size_t kSignatureBytes = kSigningKeyBits / 8;
// The launcher refuses a manifest.json.sig longer than this before reading it;
// the same number as $script:SignatureMaxBytes in launcher/HollowmereLauncher.ps1.
inline constexpr std::size_t kMaxSignatureBytes = 4096;
// A serial travels as a JSON number: above 2^53 - 1 a reader using doubles
// would round it.
inline constexpr std::uint64_t kMaxSerial = 9007199254740991ULL;

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A key read from PEM text, or the reason it cannot be used: anything but an
// RSA key of kSigningKeyBits bits is refused.
struct KeyReading {
    Pkey key;
    std::string error;
};
KeyReading read_public_key(std::string_view pem);
KeyReading read_private_key(std::string_view pem);
// Reads PATH and then the key in it; `error` names the file.
KeyReading load_public_key(const std::filesystem::path& path);
KeyReading load_private_key(const std::filesystem::path& path);

// A new RSA-3072 key pair as PEM texts: PKCS#8 private key, SubjectPublicKeyInfo public key.
struct KeyPair {
    std::string private_pem;
    std::string public_pem;
};
KeyPair generate_key_pair();

// The public half of a key, as SubjectPublicKeyInfo PEM text.
std::string public_pem_of(EVP_PKEY* key);

// The signature over `data` (kSignatureBytes raw bytes). Throws on a library failure.
std::string sign_bytes(EVP_PKEY* private_key, std::string_view data);

// Whether `signature` is a valid signature of `data` under `public_key`.
bool verify_bytes(EVP_PKEY* public_key, std::string_view data, std::string_view signature);

// Whether `signature` is a valid signature of data whose SHA-256 is
// `sha256_hex` (64 lower-case hex digits): a signature checked against a
// manifest that is no longer at hand, only its digest.
bool verify_digest(EVP_PKEY* public_key, std::string_view sha256_hex, std::string_view signature);

// Writes a new key pair to PRIVATE (mode 0600) and PUBLIC (0644), never over
// an existing file; on failure neither file is left behind.
std::optional<std::string> write_key_pair(const std::filesystem::path& private_path,
                                          const std::filesystem::path& public_path);

}  // namespace hm
