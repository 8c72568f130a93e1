/*
 * Reads the launcher script stamped as plain text inside an exe and decides whether that exe may
 * be named by a release. read_launcher_stamp needs each of four `$script:NAME = ` lines exactly
 * once, as a quoted text or an @('..') list. choose_launcher turns the stamp, the exe's size and
 * SHA-256 and the key fingerprints into a LauncherMember. It then checks that member against
 * LauncherRules in a fixed order, and the first refusal wins. Fingerprints are SHA-256 over DER
 * public keys, from stamped base64 or an OpenSSL key alike, so both compare as text.
 */
#include "launcher_exe.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "limits.hpp"
#include "sha256.hpp"

namespace hm {

namespace {

// The one value of `$script:NAME = <value>` up to the line end; false unless
// the line is there exactly once.
bool stamped_value(std::string_view exe, std::string_view name, std::string& value) {
    const std::string head = "$script:" + std::string(name) + " = ";
    const auto at = exe.find(head);
    // Searching again from one past the first hit refuses a second copy anywhere in the exe, so an
    // ambiguous stamp is never read.
    if (at == std::string_view::npos || exe.find(head, at + 1) != std::string_view::npos) return false;
    const auto from = at + head.size();
    // The value runs to the first CR or LF; a head with no line end after it is refused.
    const auto end = exe.find_first_of("\r\n", from);
    if (end == std::string_view::npos) return false;
    value = std::string(exe.substr(from, end - from));
    return true;
}

bool quoted(const std::string& value, std::string& text) {
    // Only a single-quoted text with no quote inside counts: "'1.4.0'" gives 1.4.0, and a doubled
    // '' escape is refused.
    if (value.size() < 2 || value.front() != '\'' || value.back() != '\'') return false;
    text = value.substr(1, value.size() - 2);
    return text.find('\'') == std::string::npos;
}

// @('a', 'b') as its texts.
bool list_of(const std::string& value, std::vector<std::string>& items) {
    // Items need exactly ", " between them: "@('a', 'b')" gives a and b, "@()" an empty list, and
    // "@('a','b')" fails.
    if (value.size() < 3 || value.compare(0, 2, "@(") != 0 || value.back() != ')') return false;
    std::string_view rest(value);
    rest = rest.substr(2, rest.size() - 3);
    items.clear();
    while (!rest.empty()) {
        if (rest.front() != '\'') return false;
        const auto close = rest.find('\'', 1);
        if (close == std::string_view::npos) return false;
        items.emplace_back(rest.substr(1, close - 1));
        rest.remove_prefix(close + 1);
        if (rest.empty()) break;
        if (rest.compare(0, 2, ", ") != 0) return false;
        rest.remove_prefix(2);
    }
    return true;
}

}  // namespace

LauncherStamp read_launcher_stamp(std::string_view exe) {
    LauncherStamp s;
    std::string version, host, keys, revoked;
    if (!stamped_value(exe, "CurrentVersion", version) || !stamped_value(exe, "PublicHost", host) ||
        !stamped_value(exe, "ManifestKeys", keys) || !stamped_value(exe, "RevokedKeys", revoked)) {
        s.error = "holds no stamped launcher script (no single $script:CurrentVersion, PublicHost, ManifestKeys and RevokedKeys line)";
        return s;
    }
    if (!quoted(version, s.version) || !quoted(host, s.host) || !list_of(keys, s.keys) || !list_of(revoked, s.revoked))
        s.error = "holds a launcher script whose stamped lines cannot be read";
    return s;
}

std::string key_fingerprint_base64(std::string_view base64_der) {
    std::string der(base64_der.size(), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(der.data()),
                                  reinterpret_cast<const unsigned char*>(base64_der.data()), static_cast<int>(base64_der.size()));
    // EVP_DecodeBlock returns -1 for text that is not base64, and the fingerprint is then empty.
    if (n < 0) return {};
    // EVP_DecodeBlock counts the padding's zero bytes too.
    std::size_t size = static_cast<std::size_t>(n);
    // Each trailing '=' drops one byte: "AA==" decodes as 3 bytes, of which 1 is real.
    for (std::size_t i = base64_der.size(); i > 0 && base64_der[i - 1] == '='; --i) --size;
    der.resize(size);
    return sha256_hex(der);
}

std::string key_fingerprint(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_PUBKEY allocates the DER buffer itself, which is freed once
    // hashed.
    const int n = i2d_PUBKEY(key, &der);
    if (n <= 0) return {};
    std::string out = sha256_hex(std::string_view(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n)));
    OPENSSL_free(der);
    return out;
}

std::optional<std::string> launcher_misses_signer(const LauncherMember& member, EVP_PKEY* key) {
    const std::string signer = key_fingerprint(key);
    if (std::find(member.keys.begin(), member.keys.end(), signer) != member.keys.end()) return std::nullopt;
    return "launcher " + member.version + " does not pin the key that signs this release (" + signer +
           "): players would take it and then refuse every later release";
}

bool has_authenticode(std::string_view exe) {
    // Little-endian readers that give 0 past the end, so a truncated header fails a later check
    // instead of reading out of bounds.
    const auto u16 = [&](std::size_t at) -> std::uint32_t {
        return at + 2 <= exe.size() ? static_cast<unsigned char>(exe[at]) | static_cast<unsigned char>(exe[at + 1]) << 8 : 0;
    };
    const auto u32 = [&](std::size_t at) -> std::uint32_t { return u16(at) | u16(at + 2) << 16; };
    if (exe.size() < 0x40 || exe.compare(0, 2, "MZ") != 0) return false;
    // The word at 0x3c gives the PE signature's offset; the 4-byte signature and the 20-byte file
    // header put the optional header at pe + 24.
    const std::size_t pe = u32(0x3c);
    if (pe + 24 > exe.size() || exe.compare(pe, 4, std::string_view("PE\0\0", 4)) != 0) return false;
    const std::size_t optional = pe + 24;
    // The certificate table is data directory 4: at 128 (PE32) or 144 (PE32+) into the optional header.
    const std::uint32_t magic = u16(optional);
    // Magic 0x20b is PE32+ and 0x10b PE32; any other, including 0 read past the end, leaves entry
    // equal to optional and returns false.
    const std::size_t entry = optional + (magic == 0x20b ? 144 : magic == 0x10b ? 128 : 0);
    if (entry == optional) return false;
    // The directory entry is an offset then a size, and both must be non-zero.
    return u32(entry) != 0 && u32(entry + 4) != 0;
}

LauncherChoice choose_launcher(std::string_view exe, const LauncherRules& rules) {
    LauncherChoice c;
    // Returns a copy of c with code and text set, so every refusal leaves member empty.
    const auto refuse = [&](ProblemCode code, std::string text) {
        c.code = code;
        c.refusal = std::move(text);
        return c;
    };
    if (exe.empty() || exe.size() > kMaxLauncherBytes)
        return refuse(ProblemCode::LauncherSize, "is " + std::to_string(exe.size()) + " bytes; a launcher is 1 byte to " +
                                           size_text(kMaxLauncherBytes));
    const LauncherStamp stamp = read_launcher_stamp(exe);
    if (!stamp.error.empty()) return refuse(ProblemCode::LauncherNotStamped, stamp.error);
    LauncherMember m;
    m.version = stamp.version;
    m.size = exe.size();
    m.sha256 = sha256_hex(exe);
    m.required = rules.required;
    // Keys are fingerprinted before the empty check; a key text that fails to decode yields an
    // empty fingerprint for launcher_member_problems to judge.
    for (const auto& key : stamp.keys) m.keys.push_back(key_fingerprint_base64(key));
    if (stamp.keys.empty())
        return refuse(ProblemCode::LauncherWithoutKeys,
                      "pins no manifest keys: a launcher without keys never updates itself, so players would keep it for good");
    if (rules.previous && rules.previous->host != stamp.host)
        return refuse(ProblemCode::LauncherOtherHost, "is stamped for " + stamp.host + ", the launcher served now for " +
                                                 rules.previous->host);
    // A given signing key must be pinned. Without one, only a staged release, signed offline
    // later, may go on, because the pinned keys, non-empty by now, would refuse it unsigned.
    if (rules.sign_key) {
        if (auto why = launcher_misses_signer(m, rules.sign_key)) return refuse(ProblemCode::LauncherWithoutSigningKey, *why);
    } else if (!rules.staged) {
        return refuse(ProblemCode::LauncherUnsignedRelease,
                      "pins manifest keys, but this release is not signed: launchers with keys refuse it (use --sign-key or --stage)");
    }
    // A key the players' launchers learn from this one must be a key the
    // operator holds: one mistyped or lost now would strand every player
    // once the old keys retire.
    if (rules.served_keys) {
        std::vector<std::string> held = rules.proven_keys;
        // The operator holds the proven keys plus the one signing now. Each pinned key must be
        // served already or held, and the first that is neither refuses the exe.
        if (rules.sign_key) held.push_back(key_fingerprint(rules.sign_key));
        for (const auto& k : m.keys) {
            const auto& served = *rules.served_keys;
            if (std::find(served.begin(), served.end(), k) != served.end() ||
                std::find(held.begin(), held.end(), k) != held.end())
                continue;
            return refuse(ProblemCode::LauncherNewKeyUnproven,
                          "pins key " + k +
                              ", which the launcher served now does not pin: sign with it or give its private key "
                              "(--prove-key NEW.pem), so that players only ever learn a key you hold");
        }
    }
    // Only a step from a signed launcher to an unsigned one is refused, and not when
    // allow_unsigned is set.
    if (rules.previous_signed && !has_authenticode(exe) && !rules.allow_unsigned)
        return refuse(ProblemCode::LauncherWithoutAuthenticode,
                      "has no Authenticode signature, and the launcher served now has one: Smart App Control and SmartScreen "
                      "would block it on players' PCs (--allow-unsigned-launcher to publish it all the same)");
    const auto problems = launcher_member_problems(m);
    if (!problems.empty()) return refuse(ProblemCode::LauncherMemberInvalid, problems.front());
    c.member = std::move(m);
    return c;
}

}  // namespace hm
