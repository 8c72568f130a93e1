/*
 * Reads, generates and writes RSA keys of kSigningKeyBits bits in PEM form, and signs and verifies
 * with SHA-256 and PKCS#1 v1.5 padding. Key readers pass what OpenSSL parsed through checked,
 * which turns a missing, non-RSA or wrongly sized key into error text in the KeyReading; the file
 * loaders read at most kMaxKeyFileBytes and put the path before any error. Set-up failures throw
 * with OpenSSL's error text, while a signature that does not match only returns false.
 * write_key_pair refuses existing paths and writes the private key before the public one, removing
 * it if the second write fails.
 */
#include "signature.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <stdexcept>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "fs_util.hpp"
#include "sha256.hpp"

namespace hm {

namespace {

// Deleters let unique_ptr free BIO and EVP_MD_CTX objects on every return and throw.
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// A key file is a few kilobytes; anything far larger is not one.
constexpr std::size_t kMaxKeyFileBytes = 65536;

// The newest OpenSSL error as text, and the queue cleared.
std::string openssl_error() {
    // The most recent error is reported and the queue emptied, so a later message does not pick up
    // stale entries.
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0) return "no details";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

Bio memory_bio(std::string_view data) {
    // A read-only memory BIO over `data` without copying it: `data` must outlive the BIO.
    Bio bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    if (!bio) throw std::bad_alloc();
    return bio;
}

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    // The BIO's contents are copied into the returned string.
    const long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// Checked in order: parsed at all, RSA, then exactly kSigningKeyBits bits; the key is moved into
// the result only when all pass.
KeyReading checked(Pkey key, const char* kind) {
    KeyReading r;
    if (!key) {
        r.error = std::string("not a PEM ") + kind + " key (" + openssl_error() + ")";
        return r;
    }
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
        r.error = std::string("not an RSA ") + kind + " key";
        return r;
    }
    if (EVP_PKEY_get_bits(key.get()) != kSigningKeyBits) {
        r.error = std::string("an RSA ") + kind + " key of " + std::to_string(EVP_PKEY_get_bits(key.get())) +
                  " bits; manifests are signed with " + std::to_string(kSigningKeyBits) + "-bit keys";
        return r;
    }
    r.key = std::move(key);
    return r;
}

// Reads in 4096-byte pieces and stops once the text passes kMaxKeyFileBytes, so a file of exactly
// 65536 bytes is accepted and one byte more is refused.
std::optional<std::string> read_small_file(const std::filesystem::path& path, std::string& error) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        error = IoError{"cannot open", path.string(), errno}.message();
        return std::nullopt;
    }
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = IoError{"cannot read", path.string(), errno}.message();
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > kMaxKeyFileBytes) {
            error = path.string() + ": larger than any key file";
            return std::nullopt;
        }
    }
    return text;
}

// `read` is read_public_key or read_private_key; its error gains the path in front, e.g. "key.pem:
// not an RSA public key".
KeyReading load_key(const std::filesystem::path& path, KeyReading (*read)(std::string_view)) {
    KeyReading r;
    const auto text = read_small_file(path, r.error);
    if (!text) return r;
    r = read(*text);
    if (!r.error.empty()) r.error = path.string() + ": " + r.error;
    return r;
}

// Creates PATH with `mode`, refusing an existing file, and writes `text` to it.
std::optional<std::string> write_new_file(const std::filesystem::path& path, const std::string& text, mode_t mode) {
    // O_EXCL with O_CREAT fails with EEXIST if the path exists, and O_NOFOLLOW refuses a symbolic
    // link in its place.
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!fd.valid()) {
        if (errno == EEXIST) return path.string() + " already exists; a key file is never overwritten";
        return IoError{"cannot create", path.string(), errno}.message();
    }
    // The umask may have taken bits away, never given any; fchmod makes the mode exact.
    if (::fchmod(fd.get(), mode) != 0 || write_all(fd.get(), text) != 0 || ::fsync(fd.get()) != 0) {
        // errno is saved first because unlink may change it; the partly written file is then
        // removed.
        const int e = errno;
        ::unlink(path.c_str());
        return IoError{"cannot write", path.string(), e}.message();
    }
    return std::nullopt;
}

}  // namespace

KeyReading read_public_key(std::string_view pem) {
    Bio bio = memory_bio(pem);
    return checked(Pkey(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr)), "public");
}

KeyReading read_private_key(std::string_view pem) {
    Bio bio = memory_bio(pem);
    // No passphrase callback: an encrypted key would wait for a terminal.
    static auto no_passphrase = [](char*, int, int, void*) { return -1; };
    return checked(Pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr)), "private");
}

KeyReading load_public_key(const std::filesystem::path& path) { return load_key(path, read_public_key); }

KeyReading load_private_key(const std::filesystem::path& path) { return load_key(path, read_private_key); }

KeyPair generate_key_pair() {
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(kSigningKeyBits)));
    if (!key) throw std::runtime_error("key generation failed: " + openssl_error());
    KeyPair pair;
    Bio bio(BIO_new(BIO_s_mem()));
    // Null cipher arguments write the private key unencrypted.
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        throw std::runtime_error("cannot encode the private key: " + openssl_error());
    pair.private_pem = bio_text(bio.get());
    pair.public_pem = public_pem_of(key.get());
    return pair;
}

std::string public_pem_of(EVP_PKEY* key) {
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), key) != 1)
        throw std::runtime_error("cannot encode the public key: " + openssl_error());
    return bio_text(bio.get());
}

// EVP_DigestSign is called twice: with a null buffer it reports the largest size, then it writes
// the signature, and the string is cut to the length actually produced.
std::string sign_bytes(EVP_PKEY* private_key, std::string_view data) {
    MdCtx ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;  // owned by ctx
    std::size_t size = 0;
    if (!ctx || EVP_DigestSignInit_ex(ctx.get(), &pctx, "SHA256", nullptr, nullptr, private_key, nullptr) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
        throw std::runtime_error("signing failed: " + openssl_error());
    std::string signature(size, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
        throw std::runtime_error("signing failed: " + openssl_error());
    signature.resize(size);
    return signature;
}

bool verify_bytes(EVP_PKEY* public_key, std::string_view data, std::string_view signature) {
    MdCtx ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;  // owned by ctx
    if (!ctx || EVP_DigestVerifyInit_ex(ctx.get(), &pctx, "SHA256", nullptr, nullptr, public_key, nullptr) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1)
        throw std::runtime_error("cannot set up verification: " + openssl_error());
    const int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                    signature.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size());
    // Any mismatch or malformed signature yields false rather than an exception.
    ERR_clear_error();  // a bad signature leaves its reason in the queue
    return ok == 1;
}

// Checks a signature over an already computed SHA-256 digest given as hex, instead of over the
// data; text that is not 64 lower-case hex digits returns false without throwing.
bool verify_digest(EVP_PKEY* public_key, std::string_view sha256_hex, std::string_view signature) {
    if (!is_lower_hex64(sha256_hex)) return false;
    unsigned char digest[32];
    for (std::size_t i = 0; i < sizeof digest; ++i) {
        // Valid because is_lower_hex64 passed: "a5" gives 10 << 4 | 5 = 0xa5.
        const auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
        digest[i] = static_cast<unsigned char>(nibble(sha256_hex[2 * i]) << 4 | nibble(sha256_hex[2 * i + 1]));
    }
    struct PkeyCtxFree {
        void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
    };
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(public_key, nullptr));
    // EVP_PKEY_verify gets the digest itself, so the digest algorithm must be named here to match
    // the signature's encoding.
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1)
        throw std::runtime_error("cannot set up verification: " + openssl_error());
    const int ok = EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                   digest, sizeof digest);
    ERR_clear_error();
    return ok == 1;
}

std::optional<std::string> write_key_pair(const std::filesystem::path& private_path,
                                          const std::filesystem::path& public_path) {
    std::error_code ec;
    // symlink_status treats a dangling link as existing, and any type but not_found, including one
    // from a failed check, stops before a key is generated.
    for (const auto& path : {private_path, public_path})
        if (std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found)
            return path.string() + " already exists; a key file is never overwritten";
    // The key is generated only after both paths were found free; write_new_file still refuses a
    // path created in between.
    const KeyPair pair = generate_key_pair();
    if (auto e = write_new_file(private_path, pair.private_pem, 0600)) return e;
    if (auto e = write_new_file(public_path, pair.public_pem, 0644)) {
        ::unlink(private_path.c_str());
        return e;
    }
    return std::nullopt;
}

}  // namespace hm
