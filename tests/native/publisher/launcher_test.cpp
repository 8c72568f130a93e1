// The launcher exe a release names: what the publisher reads from it, what it
// refuses, and how a build carries the member from release to release.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "launcher_exe.hpp"
#include "manifest.hpp"
#include "publish.hpp"
#include "sha256.hpp"
#include "signature.hpp"
#include "test_util.hpp"

namespace hm {
namespace {

using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

// Folder of the signing test vectors, fixed at build time; each key name has a name.pub.pem and a
// name.key.pem file in it.
const fs::path kVectors = HM_SIGNING_VECTORS;

// A public key of the vectors as the stamp writes it: its PEM body in one line.
std::string stamped_key(const std::string& name) {
    // A missing file reads as nothing, so the function then returns an empty string.
    std::ifstream in(kVectors / (name + ".pub.pem"));
    std::string line, body;
    while (std::getline(in, line))
        if (line.rfind("-----", 0) != 0) body += line;
    return body;
}

// The base64 fingerprint is the form choose_launcher reports in a member's keys and in refusal
// texts. The test at 254 holds it equal to key_fingerprint of the loaded public key.
std::string fingerprint(const std::string& name) { return key_fingerprint_base64(stamped_key(name)); }

// A minimal PE image, optionally with a certificate table (an Authenticode
// signature's place), then the stamped script's lines as the build embeds them.
std::string fake_exe(const std::string& host, const std::vector<std::string>& keys, bool authenticode = false,
                     const std::string& version = "0.3.0", const std::string& extra = "") {
    // The image is zero-filled: a 0x40-byte DOS header, 24 bytes for the "PE\0\0" signature and
    // the COFF header, then 160 bytes of optional header.
    std::string pe(0x40 + 24 + 160, '\0');
    pe[0] = 'M';
    pe[1] = 'Z';
    // At 0x3c the DOS header gives the offset of the PE signature, here 0x40, right after itself.
    pe[0x3c] = 0x40;
    pe.replace(0x40, 4, std::string("PE\0\0", 4));
    // The optional header starts after the 4-byte signature and the 20-byte COFF header, at 0x58.
    const std::size_t optional = 0x40 + 24;
    pe[optional] = 0x0b;
    pe[optional + 1] = 0x02;  // PE32+
    // At offset 144 of a PE32+ optional header sits data directory entry 4, the certificate table.
    // Its offset is 0x10, and its size's second little-endian byte is 0x01, so the size is 0x100.
    if (authenticode) {
        pe[optional + 144] = 0x10;      // table offset
        pe[optional + 144 + 5] = 0x01;  // table size 256
    }
    std::string list;
    // This gives 'a', 'b' from the stamped bodies. An empty keys vector leaves the list empty,
    // which yields "@()".
    for (const auto& k : keys) list += (list.empty() ? "'" : ", '") + stamped_key(k) + "'";
    // The stamp follows a UTF-8 BOM with CRLF lines. `extra` comes after CurrentVersion, so a row
    // can repeat a stamped line.
    return pe + "\xEF\xBB\xBF# launcher\r\n$script:PublicHost = '" + host + "'\r\n$script:ManifestKeys = @(" + list +
           ")\r\n$script:RevokedKeys = @()\r\n$script:CurrentVersion = '" + version + "'\r\n" + extra;
}

// One choose_launcher case. An empty code means the row expects a member. Fields left off at the
// end of a row keep their defaults, false or no code.
struct ChooseRow {
    std::string name;
    std::string exe;
    const char* signer;           // the key signing the release here; null: none
    bool staged = false;
    const char* previous_host;    // the launcher served now was stamped for; null: none
    bool previous_signed = false;
    bool allow_unsigned = false;
    std::optional<ProblemCode> code;  // none: accepted
};

// gtest prints this name for a failing row instead of the row's exe bytes.
void PrintTo(const ChooseRow& r, std::ostream* os) { *os << r.name; }

class ChooseLauncher : public ::testing::TestWithParam<ChooseRow> {};

TEST_P(ChooseLauncher, NamesOrRefuses) {
    const auto& row = GetParam();
    // With no signer the key stays empty, so rules.sign_key is null. This is the staged or
    // unsigned-release case.
    Pkey key;
    if (row.signer) {
        KeyReading r = load_private_key(kVectors / (std::string(row.signer) + ".key.pem"));
        ASSERT_TRUE(r.error.empty()) << r.error;
        key = std::move(r.key);
    }
    // Only the host of the previous stamp is filled in. rules.previous points at this local, so it
    // must outlive the call.
    LauncherStamp previous;
    previous.host = row.previous_host ? row.previous_host : "";
    LauncherRules rules;
    rules.previous = row.previous_host ? &previous : nullptr;
    rules.previous_signed = row.previous_signed;
    rules.allow_unsigned = row.allow_unsigned;
    rules.sign_key = key.get();
    rules.staged = row.staged;
    const LauncherChoice c = choose_launcher(row.exe, rules);
    // Acceptance is judged by an empty refusal text. c.code is compared only when there is a
    // refusal.
    EXPECT_EQ(c.refusal.empty() ? std::nullopt : std::optional<ProblemCode>(c.code), row.code) << c.refusal;
    if (row.code) {
        EXPECT_FALSE(c.member);
        return;
    }
    ASSERT_TRUE(c.member);
    // All accepted rows stamp "0.3.0" and pin primary then recovery. Size and sha256 cover every
    // exe byte, PE image included, and the keys keep their pinned order.
    EXPECT_EQ(c.member->version, "0.3.0");
    EXPECT_EQ(c.member->size, row.exe.size());
    EXPECT_EQ(c.member->sha256, sha256_hex(row.exe));
    EXPECT_EQ(c.member->keys, (std::vector<std::string>{fingerprint("primary"), fingerprint("recovery")}));
}

constexpr const char* kHost = "hollowmere.example";

// Each row's name becomes its test name. A 33-character version is refused as
// LauncherMemberInvalid. A bare "MZ" program, or a second PublicHost line, is refused as not
// stamped. A previous signed launcher needs an Authenticode table unless allow_unsigned is set.
INSTANTIATE_TEST_SUITE_P(
    Table, ChooseLauncher,
    ::testing::Values(
        ChooseRow{"first_launcher_signed_by_a_key_it_pins", fake_exe(kHost, {"primary", "recovery"}), "primary", false, nullptr},
        ChooseRow{"signed_by_its_recovery_key", fake_exe(kHost, {"primary", "recovery"}), "recovery", false, kHost},
        ChooseRow{"staged_for_an_offline_signature", fake_exe(kHost, {"primary", "recovery"}), nullptr, true, kHost},
        ChooseRow{"stamped_for_another_host", fake_exe("other.example", {"primary", "recovery"}), "primary", false, kHost,
                  false, false, ProblemCode::LauncherOtherHost},
        ChooseRow{"no_pinned_keys", fake_exe(kHost, {}), "primary", false, nullptr, false, false, ProblemCode::LauncherWithoutKeys},
        ChooseRow{"keys_without_the_signing_key", fake_exe(kHost, {"recovery"}), "primary", false, nullptr, false, false,
                  ProblemCode::LauncherWithoutSigningKey},
        ChooseRow{"keys_in_an_unsigned_release", fake_exe(kHost, {"primary"}), nullptr, false, nullptr, false, false,
                  ProblemCode::LauncherUnsignedRelease},
        ChooseRow{"unsigned_exe_after_a_signed_one", fake_exe(kHost, {"primary", "recovery"}), "primary", false, kHost,
                  true, false, ProblemCode::LauncherWithoutAuthenticode},
        ChooseRow{"unsigned_exe_after_a_signed_one_allowed", fake_exe(kHost, {"primary", "recovery"}), "primary", false,
                  kHost, true, true},
        ChooseRow{"signed_exe_after_a_signed_one", fake_exe(kHost, {"primary", "recovery"}, true), "primary", false,
                  kHost, true},
        ChooseRow{"not_a_launcher", std::string("MZ just some program"), "primary", false, nullptr, false, false,
                  ProblemCode::LauncherNotStamped},
        ChooseRow{"a_stamped_line_twice", fake_exe(kHost, {"primary"}, false, "0.3.0", "$script:PublicHost = 'x'\r\n"),
                  "primary", false, nullptr, false, false, ProblemCode::LauncherNotStamped},
        ChooseRow{"a_version_too_long", fake_exe(kHost, {"primary"}, false, std::string(33, '1')), "primary", false, nullptr,
                  false, false, ProblemCode::LauncherMemberInvalid}),
    [](const auto& info) { return info.param.name; });

// A key the launcher served now does not pin must be one the operator holds:
// one that signs this release, or one whose private key comes with it.
struct NewKeyRow {
    std::string name;
    std::vector<std::string> pinned;             // by the exe given
    std::optional<std::vector<std::string>> served;  // by the launcher served now; none: no launcher named yet
    const char* signer;                          // null: staged
    std::vector<std::string> proven;             // private keys given beside the signing key
    // false: choose_launcher must refuse with LauncherNewKeyUnproven and name stranger's
    // fingerprint.
    bool accepted;
};

void PrintTo(const NewKeyRow& r, std::ostream* os) { *os << r.name; }

class NewLauncherKey : public ::testing::TestWithParam<NewKeyRow> {};

TEST_P(NewLauncherKey, IsProvenByItsPrivateKey) {
    const auto& row = GetParam();
    // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning
    // void. A failed load goes on with an empty key.
    const auto private_key = [](const std::string& name) {
        KeyReading r = load_private_key(kVectors / (name + ".key.pem"));
        EXPECT_TRUE(r.error.empty()) << r.error;
        return std::move(r.key);
    };
    // A null signer leaves sign_key null, and the next lines mark the row as staged.
    Pkey key = row.signer ? private_key(row.signer) : Pkey();
    std::vector<std::string> served_keys;
    if (row.served)
        for (const auto& k : *row.served) served_keys.push_back(fingerprint(k));
    std::vector<std::string> proven;
    for (const auto& k : row.proven) proven.push_back(key_fingerprint(private_key(k).get()));
    LauncherRules rules;
    rules.sign_key = key.get();
    rules.staged = row.signer == nullptr;
    // Null served_keys means no launcher has been named yet, so no pinned key counts as new
    // (the_first_launcher_named).
    rules.served_keys = row.served ? &served_keys : nullptr;
    rules.proven_keys = proven;
    const LauncherChoice c = choose_launcher(fake_exe(kHost, row.pinned), rules);
    if (row.accepted) {
        EXPECT_EQ(c.refusal, "");
        return;
    }
    EXPECT_EQ(c.code, ProblemCode::LauncherNewKeyUnproven) << c.refusal;
    // In every refused row the new key is stranger, so the refusal text must carry its
    // fingerprint.
    EXPECT_NE(c.refusal.find(fingerprint("stranger")), std::string::npos) << "names the key: " << c.refusal;
}

// For a_new_primary_signed_by_the_recovery_key_unproven, served is {primary, recovery} and pinned
// is {stranger, recovery}. Stranger is new, the signer is recovery, and only primary is proven, so
// the row is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, NewLauncherKey,
    ::testing::Values(
        NewKeyRow{"the_same_keys", {"primary", "recovery"}, {{"primary", "recovery"}}, "primary", {}, true},
        NewKeyRow{"a_key_dropped", {"primary"}, {{"primary", "recovery"}}, "primary", {}, true},
        NewKeyRow{"a_new_key_unproven", {"primary", "stranger", "recovery"}, {{"primary", "recovery"}}, "primary", {}, false},
        NewKeyRow{"a_new_key_with_its_private_key", {"primary", "stranger", "recovery"}, {{"primary", "recovery"}}, "primary",
                  {"stranger"}, true},
        NewKeyRow{"a_new_primary_signed_by_the_recovery_key", {"stranger", "recovery"}, {{"primary", "recovery"}},
                  "recovery", {"stranger"}, true},
        NewKeyRow{"a_new_primary_signed_by_the_recovery_key_unproven", {"stranger", "recovery"}, {{"primary", "recovery"}},
                  "recovery", {"primary"}, false},
        NewKeyRow{"a_new_key_that_signs_the_release", {"primary", "stranger"}, {{"primary"}}, "stranger", {}, true},
        NewKeyRow{"staged_with_a_new_key_unproven", {"primary", "stranger"}, {{"primary"}}, nullptr, {}, false},
        NewKeyRow{"staged_with_a_new_key_and_its_private_key", {"primary", "stranger"}, {{"primary"}}, nullptr, {"stranger"},
                  true},
        NewKeyRow{"the_first_launcher_named", {"primary", "stranger"}, std::nullopt, "primary", {}, true}),
    [](const auto& info) { return info.param.name; });

TEST(LauncherStamp, ReadsTheJoinedScriptAsTheBuildStampsIt) {
    // Read in binary mode so the BOM and CRLF line ends reach read_launcher_stamp as the build
    // leaves them. The unstamped script carries empty key lists.
    std::ifstream in(HM_LAUNCHER_SCRIPT, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const LauncherStamp s = read_launcher_stamp(text.str());
    ASSERT_EQ(s.error, "");
    EXPECT_EQ(s.host, "hollowmere.example");
    EXPECT_FALSE(s.version.empty());
    EXPECT_TRUE(s.keys.empty());
    EXPECT_TRUE(s.revoked.empty());
}

TEST(LauncherStamp, FingerprintIsTheSha256OfTheDerKey) {
    KeyReading r = load_public_key(kVectors / "primary.pub.pem");
    ASSERT_TRUE(r.error.empty());
    EXPECT_EQ(key_fingerprint(r.key.get()), fingerprint("primary"));
    // This guards against two vectors being the same key, which would let primary/recovery rows
    // pass for the wrong reason.
    EXPECT_NE(fingerprint("primary"), fingerprint("recovery"));
}

// Builds into one store: with --launcher, then without (carried over), then
// with --no-launcher; verify and prune keep the launcher blob as a file's.
TEST(BuildLauncher, IsNamedCarriedOverAndDropped) {
    TempDir dir;
    write_file(dir / "game/bin64/vesk.bin", "client v1");
    const std::string exe = fake_exe(kHost, {"primary", "recovery"});
    write_file(dir / "HollowmereLauncher.exe", exe);
    // Every step signs with primary and runs two jobs. `adjust` sets the options that differ per
    // release.
    const auto build = [&](const std::string& version, auto&& adjust) {
        BuildOptions o{version, dir / "game", dir / "out"};
        o.jobs = 2;
        o.issue.sign_key = kVectors / "primary.key.pem";
        adjust(o);
        return build_release(o);
    };
    // The manifest is re-read on each call, so every check sees the store as the last build or
    // rollback left it.
    const auto served = [&] { return read_manifest(test::read_file(dir / "out/launcher/manifest.json")); };

    BuildResult r = build("1", [&](BuildOptions& o) { o.launcher_exe = dir / "HollowmereLauncher.exe"; });
    ASSERT_EQ(r.exit_code, kExitOk) << (r.refusals.empty() ? "" : r.refusals[0].text);
    ASSERT_TRUE(served().launcher);
    EXPECT_EQ(served().launcher->sha256, sha256_hex(exe));
    // The exe is kept as a blob named from its sha256, beside the game files' blobs.
    EXPECT_EQ(test::read_file(dir / "out/launcher/files" / blob_name(sha256_hex(exe))), exe);

    write_file(dir / "game/data.pak", "new data");
    // Release 2 gives no launcher option, so the member of release 1 is carried over, as
    // r.launcher_carried reports.
    r = build("2", [](BuildOptions&) {});
    ASSERT_EQ(r.exit_code, kExitOk);
    EXPECT_TRUE(r.launcher_carried);
    ASSERT_TRUE(served().launcher) << "a game-only release keeps the launcher";
    EXPECT_EQ(served().launcher->sha256, sha256_hex(exe));

    // With the launcher blob gone, verify fails just as it would for a missing game blob.
    fs::remove(dir / "out/launcher/files" / blob_name(sha256_hex(exe)));
    VerifyOptions v{dir / "out"};
    const VerifyResult missing = verify_store(v);
    EXPECT_EQ(missing.exit_code, kExitInvalid) << "verify checks the launcher blob like any other";

    // Another host than the launcher served now (its blob back first).
    write_file(dir / "out/launcher/files" / blob_name(sha256_hex(exe)), exe);
    write_file(dir / "Other.exe", fake_exe("other.example", {"primary"}));
    // Release 3 is refused here and stays unused, so the next builds can reuse the version "3".
    r = build("3", [&](BuildOptions& o) { o.launcher_exe = dir / "Other.exe"; });
    EXPECT_EQ(r.exit_code, kExitRefused);
    ASSERT_EQ(r.refusals.size(), 1u);
    EXPECT_EQ(r.refusals[0].rule, code_name(ProblemCode::LauncherOtherHost));

    // A key the launcher served now does not pin: refused unless its private key comes along.
    write_file(dir / "Rotated.exe", fake_exe(kHost, {"primary", "stranger", "recovery"}));
    // Rotated.exe pins stranger, whom the served launcher does not pin. Without stranger's private
    // key the build is refused and writes nothing.
    r = build("3", [&](BuildOptions& o) { o.launcher_exe = dir / "Rotated.exe"; });
    EXPECT_EQ(r.exit_code, kExitRefused);
    ASSERT_EQ(r.refusals.size(), 1u);
    EXPECT_EQ(r.refusals[0].rule, code_name(ProblemCode::LauncherNewKeyUnproven));
    EXPECT_EQ(served().launcher->sha256, sha256_hex(exe)) << "a refused build changes nothing";
    r = build("3", [&](BuildOptions& o) {
        o.launcher_exe = dir / "Rotated.exe";
        // Giving stranger's private key proves the new key, and the member then lists all three
        // pinned keys.
        o.prove_keys = {kVectors / "stranger.key.pem"};
    });
    ASSERT_EQ(r.exit_code, kExitOk) << (r.refusals.empty() ? "" : r.refusals[0].text);
    EXPECT_EQ(served().launcher->keys.size(), 3u);

    // --no-launcher drops the member, so release 4 serves none.
    r = build("4", [](BuildOptions& o) { o.no_launcher = true; });
    ASSERT_EQ(r.exit_code, kExitOk);
    EXPECT_FALSE(served().launcher);

    // A rollback brings back the launcher its release named, and needs that blob as a file's.
    const std::string rotated = test::read_file(dir / "Rotated.exe");
    // Rolling back from release 4 goes to release 3, which named Rotated.exe. Its blob is moved
    // aside to show the rollback then fails and leaves the manifest untouched.
    const fs::path rotated_blob = dir / "out/launcher/files" / blob_name(sha256_hex(rotated));
    RollbackOptions back{dir / "out"};
    back.issue.sign_key = kVectors / "primary.key.pem";
    fs::rename(rotated_blob, dir / "rotated.bin");
    EXPECT_EQ(rollback_store(back).exit_code, kExitInvalid) << "the launcher blob is missing";
    EXPECT_FALSE(served().launcher);
    fs::rename(dir / "rotated.bin", rotated_blob);
    ASSERT_EQ(rollback_store(back).exit_code, kExitOk);
    ASSERT_TRUE(served().launcher);
    EXPECT_EQ(served().launcher->sha256, sha256_hex(rotated));
}

}  // namespace
// A release that names a launcher not pinning the key it is signed with would
// move players onto a launcher that refuses every later release. build checks
// the exe it is given; the member it carries over and the one a rollback
// brings back are held to the same rule.
TEST(BuildLauncher, NeverCarriesOrRollsBackALauncherTheSigningKeyCannotReach) {
    TempDir dir;
    write_file(dir / "game/bin64/vesk.bin", "client v1");
    write_file(dir / "Old.exe", fake_exe(kHost, {"primary", "recovery"}));
    write_file(dir / "New.exe", fake_exe(kHost, {"stranger", "recovery"}));
    // Same as the build above, except each call picks its signing key by vector name.
    const auto build = [&](const std::string& version, const char* signer, auto&& adjust) {
        BuildOptions o{version, dir / "game", dir / "out"};
        o.jobs = 2;
        o.issue.sign_key = kVectors / (std::string(signer) + ".key.pem");
        adjust(o);
        return build_release(o);
    };
    const auto served = [&] { return test::read_file(dir / "out/launcher/manifest.json"); };

    ASSERT_EQ(build("1", "primary", [&](BuildOptions& o) { o.launcher_exe = dir / "Old.exe"; }).exit_code, kExitOk);
    const std::string first = served();
    write_file(dir / "game/data.pak", "2");
    // Release 2 carries Old.exe, which pins primary and recovery, so a stranger-signed release
    // would strand players. It is refused and the manifest keeps the exact bytes of release 1.
    BuildResult r = build("2", "stranger", [](BuildOptions&) {});
    EXPECT_EQ(r.exit_code, kExitRefused) << "the carried launcher pins primary and recovery only";
    ASSERT_EQ(r.refusals.size(), 1u);
    EXPECT_EQ(r.refusals[0].rule, code_name(ProblemCode::LauncherWithoutSigningKey));
    EXPECT_EQ(served(), first) << "a refused build changes nothing";
    EXPECT_EQ(build("2", "recovery", [](BuildOptions&) {}).exit_code, kExitOk) << "recovery is pinned";

    // Release 3 names New.exe, pinning stranger and recovery. It is signed by recovery, which the
    // served Old.exe pins, and stranger is proven by its private key.
    r = build("3", "recovery", [&](BuildOptions& o) {
        o.launcher_exe = dir / "New.exe";
        o.prove_keys = {kVectors / "stranger.key.pem"};
    });
    ASSERT_EQ(r.exit_code, kExitOk) << (r.refusals.empty() ? "" : r.refusals[0].text);
    const std::string before = served();
    RollbackOptions back{dir / "out"};
    back.issue.sign_key = kVectors / "stranger.key.pem";
    // The rollback target is release 2, whose launcher is Old.exe. Signing with stranger, which
    // Old.exe does not pin, gives exactly one LauncherWithoutSigningKey problem.
    const RollbackResult refused = rollback_store(back);
    EXPECT_EQ(refused.exit_code, kExitInvalid) << "release 2 named the launcher that does not pin stranger";
    ASSERT_EQ(refused.problems.size(), 1u);
    EXPECT_EQ(refused.problems[0].code, ProblemCode::LauncherWithoutSigningKey);
    EXPECT_EQ(served(), before) << "a refused rollback changes nothing";
    // Recovery is pinned by both Old.exe and New.exe, so the same rollback signed with it goes
    // through.
    back.issue.sign_key = kVectors / "recovery.key.pem";
    EXPECT_EQ(rollback_store(back).exit_code, kExitOk) << "recovery is pinned by both launchers";
}

}  // namespace hm
