// SHA-256 through OpenSSL's EVP interface.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace hm {

using Digest = std::array<unsigned char, 32>;

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void reset();
    void update(const void* data, std::size_t size);
    Digest finish();  // also resets for the next use

private:
    EVP_MD_CTX* ctx_;
};

std::string to_hex(const Digest& digest);
std::string sha256_hex(std::string_view data);
bool is_lower_hex64(std::string_view text);

struct FileDigest {
    std::uint64_t size = 0;
    std::string sha256;  // lower-case hex
};

// Reads `fd` from its current offset to the end through `buffer`.
// Returns 0 or the errno of the failed read.
int hash_fd(int fd, std::span<unsigned char> buffer, Sha256& hasher, FileDigest& out);

}  // namespace hm
