// The launcher exe a release names (the manifest's `launcher` member): what
// its embedded, stamped script says (version, host, pinned and withdrawn
// keys), and the checks that keep one release from stranding players.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manifest.hpp"
#include "problem_code.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace hm {

// The stamped lines of the launcher script inside an exe. The build embeds
// the stamped script byte for byte, so each `$script:NAME = ...` line is
// found in the exe's bytes as written.
struct LauncherStamp {
    std::string version;
    std::string host;                  // name[:port]
    std::vector<std::string> keys;     // base64 DER SubjectPublicKeyInfo, as stamped
    std::vector<std::string> revoked;  // the same, keys withdrawn from use
    std::string error;                 // why the file is no launcher exe; empty when read
};
LauncherStamp read_launcher_stamp(std::string_view exe);

// SHA-256 (64 lower-case hex) of a key's DER form: the name manifests give a key.
std::string key_fingerprint_base64(std::string_view base64_der);
std::string key_fingerprint(EVP_PKEY* key);

// Why a release signed with `key` cannot name this launcher member: it does
// not pin that key, so players would take it and then refuse every later
// release. Nothing when it does.
std::optional<std::string> launcher_misses_signer(const LauncherMember& member, EVP_PKEY* key);

// Whether the exe carries an Authenticode signature (a certificate table in
// its PE header). Checking the signature itself is osslsigncode's job.
bool has_authenticode(std::string_view exe);

struct LauncherChoice {
    std::optional<LauncherMember> member;
    std::string refusal;  // why the exe cannot be named; empty when it can
    ProblemCode code{};   // the refusal's code, when there is one
};

struct LauncherRules {
    const LauncherStamp* previous = nullptr;  // the stamp of the launcher the live release names, if any
    // The keys (fingerprints) the live release's launcher member pins; null: it names none.
    const std::vector<std::string>* served_keys = nullptr;
    // Keys whose private parts the operator gave beside the signing key (fingerprints).
    std::vector<std::string> proven_keys;
    bool previous_signed = false;             // that exe carries an Authenticode signature
    bool allow_unsigned = false;              // --allow-unsigned-launcher
    EVP_PKEY* sign_key = nullptr;             // the key that signs this release here; null: signed later or not at all
    bool staged = false;                      // the release is staged for an offline signature
    bool required = false;
};

// The member for `exe`, or why it cannot go out: a launcher stamped for
// another host than the one before it, one that pins no keys (it could never
// update itself again), one whose keys do not include the key signing this
// release (players would take it and then refuse every later release), or
// an exe without an Authenticode signature after one with it (Smart App
// Control and SmartScreen would block it), unless allowed.
LauncherChoice choose_launcher(std::string_view exe, const LauncherRules& rules);

}  // namespace hm
