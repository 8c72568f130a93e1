/*
 * Wraps an OpenSSL EVP digest context in Sha256, used as reset, update any number of times, then
 * finish, which also resets it so one object can hash many inputs in turn. hash_fd reuses a
 * caller's hasher and buffer for each file; to_hex and is_lower_hex64 produce and check the
 * 64-character lower-case form. OpenSSL failures are thrown as exceptions.
 */
#include "sha256.hpp"

#include <cerrno>
#include <new>
#include <openssl/evp.h>
#include <stdexcept>
#include <unistd.h>

namespace hm {

namespace {

// Fetched once: an implicit fetch on every init costs a lookup per file.
const EVP_MD* sha256_md() {
    // Initialised once per process; if the fetch fails md stays null and every later call throws.
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (md == nullptr) throw std::runtime_error("OpenSSL provides no SHA-256");
    return md;
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr) throw std::bad_alloc();
    // Initialised at construction, so update can follow at once.
    reset();
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::reset() {
    if (EVP_DigestInit_ex(ctx_, sha256_md(), nullptr) != 1) throw std::runtime_error("SHA-256 initialisation failed");
}

void Sha256::update(const void* data, std::size_t size) {
    if (EVP_DigestUpdate(ctx_, data, size) != 1) throw std::runtime_error("SHA-256 update failed");
}

Digest Sha256::finish() {
    Digest out{};
    unsigned int len = 0;
    // A SHA-256 digest is 32 bytes; any other length counts as failure.
    if (EVP_DigestFinal_ex(ctx_, out.data(), &len) != 1 || len != out.size())
        throw std::runtime_error("SHA-256 final failed");
    reset();
    return out;
}

std::string to_hex(const Digest& digest) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (unsigned char b : digest) {
        // High nibble first: byte 0xa5 becomes "a5".
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

std::string sha256_hex(std::string_view data) {
    Sha256 h;
    h.update(data.data(), data.size());
    return to_hex(h.finish());
}

bool is_lower_hex64(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

int hash_fd(int fd, std::span<unsigned char> buffer, Sha256& hasher, FileDigest& out) {
    // Resets first, so data left from an earlier unfinished update is discarded.
    hasher.reset();
    std::uint64_t total = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            // An interrupted read is retried; any other error returns with out untouched.
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) break;
        hasher.update(buffer.data(), static_cast<std::size_t>(n));
        total += static_cast<std::uint64_t>(n);
    }
    out.size = total;
    out.sha256 = to_hex(hasher.finish());
    return 0;
}

}  // namespace hm
