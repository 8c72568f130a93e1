// Signed releases on the publisher's side: the signature form (guarded by
// vectors that the openssl command line made, tests/signing/), the key
// files, serials from the store's history, expiry times, signing as one
// publishes, the offline way (stage, sign, release) and verify --key.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <sys/stat.h>

#include "manifest.hpp"
#include "publish.hpp"
#include "release.hpp"
#include "sha256.hpp"
#include "signature.hpp"
#include "test_util.hpp"

namespace hm {
namespace {

using test::read_file;
using test::run_tool;
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

// Directory fixed at build time by HM_SIGNING_VECTORS. For each NAME used below (primary,
// recovery, stranger) it holds NAME.key.pem and NAME.pub.pem, beside manifest.json and its
// signature manifest.json.sig, so every key and signature in these tests is the same from run to
// run.
const fs::path kVectors = HM_SIGNING_VECTORS;

// Problems as the operator reads them, one line each.
std::vector<std::string> told(const std::vector<Problem>& problems) {
    std::vector<std::string> lines;
    for (const auto& p : problems) lines.push_back(p.text());
    return lines;
}

// Reads kVectors/NAME.pub.pem. A failed read is recorded as a non-fatal failure carrying the
// loader's error, and the empty Pkey is returned, because gtest's fatal ASSERT macros cannot be
// used in a function that returns a value.
Pkey public_key(const std::string& name) {
    KeyReading r = load_public_key(kVectors / (name + ".pub.pem"));
    EXPECT_TRUE(r.key) << r.error;
    return std::move(r.key);
}

// Same as public_key, but for kVectors/NAME.key.pem, the half that signs.
Pkey private_key(const std::string& name) {
    KeyReading r = load_private_key(kVectors / (name + ".key.pem"));
    EXPECT_TRUE(r.key) << r.error;
    return std::move(r.key);
}

// RSASSA-PKCS1-v1_5 is deterministic: our signature of the vector manifest is
// byte for byte the one `openssl dgst -sha256 -sign` made.
TEST(Signature, ReproducesAndVerifiesTheOpensslVector) {
    const std::string manifest = read_file(kVectors / "manifest.json");
    const std::string golden = read_file(kVectors / "manifest.json.sig");
    // A golden file of the wrong length stops the test here, before the byte comparison below
    // could report a confusing difference.
    ASSERT_EQ(golden.size(), kSignatureBytes);
    // Equality is checked, not just verification: with a deterministic scheme the same key and
    // bytes must give the same signature.
    EXPECT_EQ(sign_bytes(private_key("primary").get(), manifest), golden);
    EXPECT_TRUE(verify_bytes(public_key("primary").get(), manifest, golden));
    // The signature is bound to the primary key, so the other two vector public keys must both
    // reject it; the streamed name tells which one failed.
    for (const char* other : {"recovery", "stranger"})
        EXPECT_FALSE(verify_bytes(public_key(other).get(), manifest, golden)) << other;
}

// One named change to fresh copies of the vector manifest and signature. The name also becomes the
// test name suffix through the generator at the end of INSTANTIATE_TEST_SUITE_P, so it holds only
// letters and underscores.
struct Tamper {
    const char* name;
    std::function<void(std::string& manifest, std::string& signature)> change;
};

class SignatureTamper : public ::testing::TestWithParam<Tamper> {};

TEST_P(SignatureTamper, NoLongerVerifies) {
    // Both files are read again for each parameter, so no change carries over into the next case.
    std::string manifest = read_file(kVectors / "manifest.json");
    std::string signature = read_file(kVectors / "manifest.json.sig");
    GetParam().change(manifest, signature);
    EXPECT_FALSE(verify_bytes(public_key("primary").get(), manifest, signature));
}

// In serial_digit, offset 10 from the start of the 11-character text "serial": 7 is the digit 7,
// so the serial becomes 8 and the length is unchanged. signature_bit also keeps the length and
// flips one bit, leaving only the check itself to catch it. signature_cut and signature_empty
// shorten the signature below kSignatureBytes.
INSTANTIATE_TEST_SUITE_P(
    Changes, SignatureTamper,
    ::testing::Values(Tamper{"first_manifest_byte", [](std::string& m, std::string&) { m[0] ^= 1; }},
                      Tamper{"serial_digit", [](std::string& m, std::string&) { m[m.find("\"serial\": 7") + 10] = '8'; }},
                      Tamper{"last_manifest_byte", [](std::string& m, std::string&) { m.back() = ' '; }},
                      Tamper{"appended_newline", [](std::string& m, std::string&) { m += "\n"; }},
                      Tamper{"signature_bit", [](std::string&, std::string& s) { s[100] ^= 0x10; }},
                      Tamper{"signature_cut", [](std::string&, std::string& s) { s.pop_back(); }},
                      Tamper{"signature_empty", [](std::string&, std::string& s) { s.clear(); }}),
    [](const auto& info) { return std::string(info.param.name); });

// Makes a throwaway key and returns its public half as PEM. A nonzero second argument is the RSA
// modulus size in bits. Zero selects the other EVP_PKEY_Q_keygen form, whose extra argument is a
// curve name, here P-256.
std::string pem_of_generated(const char* type, int bits_or_curve) {
    Pkey key(bits_or_curve ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, static_cast<size_t>(bits_or_curve))
                           : EVP_PKEY_Q_keygen(nullptr, nullptr, type, "P-256"));
    return public_pem_of(key.get());
}

TEST(Signature, KeysThatAreNotRsa3072PublicKeysAreRefused) {
    // Each pair is a PEM text and a fragment that must appear in the refusal: a private key where
    // a public one is wanted, plain text, an RSA key of the wrong size, and a key that is not RSA.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {read_file(kVectors / "primary.key.pem"), "not a PEM public key"},
        {"no key at all", "not a PEM public key"},
        {pem_of_generated("RSA", 2048), "2048 bits"},
        {pem_of_generated("EC", 0), "not an RSA public key"},
    };
    for (const auto& [pem, why] : cases) {
        const KeyReading r = read_public_key(pem);
        EXPECT_FALSE(r.key) << why;
        EXPECT_NE(r.error.find(why), std::string::npos) << r.error;
    }
    // The reverse mix-up: a public key PEM given to the private key reader.
    EXPECT_NE(read_private_key(read_file(kVectors / "primary.pub.pem")).error.find("not a PEM private key"),
              std::string::npos);
}

TEST(Keygen, WritesAPrivateKeyOnlyItsOwnerReadsAndNeverOverwrites) {
    TempDir dir;
    const std::string priv = (dir / "k.pem").string(), pub = (dir / "k.pub.pem").string();
    // run_tool runs the command-line tool with these arguments and returns its exit status and its
    // output streams.
    const auto made = run_tool({"keygen", priv, pub});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    struct stat st {};
    ASSERT_EQ(::stat(priv.c_str(), &st), 0);
    // Of the permission bits, only the owner's read and write (0600) may be set.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const KeyReading signer = load_private_key(priv), checker = load_public_key(pub);
    ASSERT_TRUE(signer.key && checker.key) << signer.error << checker.error;
    // The two files form one pair: what the private key signs, the public key verifies.
    EXPECT_TRUE(verify_bytes(checker.key.get(), "text", sign_bytes(signer.key.get(), "text")));

    const std::string before = read_file(priv);
    // Two further runs each name one existing file and one new path. Either existing file alone
    // makes the tool refuse with status 3, and the checks at the end show the new path was not
    // created, so nothing is written until both paths are known to be free.
    for (const auto& [first, second] : {std::pair{priv, (dir / "new.pub.pem").string()},
                                        std::pair{(dir / "new.pem").string(), pub}}) {
        const auto again = run_tool({"keygen", first, second});
        EXPECT_EQ(again.exit_code, 3);
        EXPECT_NE(again.err.find("already exists; a key file is never overwritten"), std::string::npos) << again.err;
    }
    EXPECT_EQ(read_file(priv), before);
    EXPECT_FALSE(fs::exists(dir / "new.pem"));
    EXPECT_FALSE(fs::exists(dir / "new.pub.pem"));
}

TEST(ReleaseFields, UtcTimesAsManifestsCarryThem) {
    // The last case keeps the whole second and drops the fraction: 1709251199 is one second before
    // 1709251200, the start of 1 March.
    const std::vector<std::pair<std::string, std::int64_t>> good = {
        {"1970-01-01T00:00:00Z", 0},
        {"2027-03-01T00:00:00Z", 1803859200},
        {"2024-02-29T23:59:59.999Z", 1709251199},
    };
    for (const auto& [text, seconds] : good) {
        // Starts at -1 rather than 0, so the epoch case proves the parser wrote its result.
        std::int64_t got = -1;
        EXPECT_TRUE(parse_utc_time(text, got)) << text;
        EXPECT_EQ(got, seconds) << text;
    }
    // Output carries whole seconds and the trailing Z, the same form the first two good cases
    // parse.
    EXPECT_EQ(format_utc_time(1803859200), "2027-03-01T00:00:00Z");
    // Refused forms: no Z, a numeric offset, a space for T, 29 February in the non-leap 2023,
    // month 13, hour 24, a dot without digits, a one-digit month, text after the Z, and the empty
    // string.
    for (const char* bad : {"2027-03-01T00:00:00", "2027-03-01T00:00:00+00:00", "2027-03-01 00:00:00Z",
                            "2023-02-29T00:00:00Z", "2027-13-01T00:00:00Z", "2027-03-01T24:00:00Z",
                            "2027-03-01T00:00:00.Z", "2027-3-01T00:00:00Z", "2027-03-01T00:00:00Zx", ""}) {
        std::int64_t got = 0;
        EXPECT_FALSE(parse_utc_time(bad, got)) << bad;
    }
}

TEST(ReleaseFields, SerialAndExpiresAreReadStrictly) {
    // Wraps the members under test in an otherwise valid manifest: schema 1, a version and an
    // empty files list.
    const auto doc = [](const std::string& members) {
        return R"({"schema": 1, "version": "1", )" + members + R"(, "files": []})";
    };
    // Each refused value must give one problem that names its member. 9007199254740992 is one more
    // than the largest serial accepted below, which equals kMaxSerial. expires must be a full UTC
    // time string, neither a date alone nor a number.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {R"("serial": -1)", "'serial'"},          {R"("serial": 1.5)", "'serial'"},
        {R"("serial": "7")", "'serial'"},         {R"("serial": true)", "'serial'"},
        {R"("serial": 9007199254740992)", "'serial'"},
        {R"("serial": 1, "expires": "2027-03-01")", "'expires'"},
        {R"("serial": 1, "expires": 1803859200)", "'expires'"},
    };
    for (const auto& [members, problem] : refused) {
        const ManifestReading r = read_manifest(doc(members));
        // Exactly one problem is expected: the surrounding manifest is valid, so any extra problem
        // would come from the member under test.
        ASSERT_EQ(r.problems.size(), 1u) << members;
        EXPECT_NE(r.problems[0].find(problem), std::string::npos) << r.problems[0];
    }
    // Member names spelled with other letter cases are still read, and the largest serial and a
    // valid expiry are accepted together.
    const ManifestReading top = read_manifest(doc(R"("Serial": 9007199254740991, "EXPIRES": "2027-03-01T00:00:00Z")"));
    // gtest evaluates the streamed message only when the expectation fails, so problems[0] is read
    // only when a problem exists.
    EXPECT_TRUE(top.problems.empty()) << top.problems[0];
    EXPECT_EQ(top.serial, kMaxSerial);
    EXPECT_EQ(top.expires, 1803859200);
    // A manifest without a serial reads with an empty serial, which tests false.
    EXPECT_FALSE(read_manifest(doc(R"("note": 1)")).serial);
}

// A signed row of tests/manifest-cases.json: what a launcher with keys says of it.
struct SignedRow {
    // Test name suffix, built by test::case_name from the row's case value and its index.
    std::string name;
    std::string manifest;
    std::string verdict;  // ok or the launcher's refusal message
};

// Keeps only the rows of the shared table that carry a signed verdict; other rows take no part
// here. The index i goes to test::case_name together with the row's case value to form the name.
std::vector<SignedRow> signed_rows() {
    std::vector<SignedRow> rows;
    const auto table = test::shared_rows(HM_MANIFEST_CASES);
    for (std::size_t i = 0; i < table.size(); ++i)
        if (table[i].contains("signed"))
            rows.push_back({test::case_name(table[i].at("case"), i), table[i].at("manifest"), table[i].at("signed")});
    return rows;
}

// Lets gtest print a row by its name in failure output instead of its bytes.
void PrintTo(const SignedRow& r, std::ostream* os) { *os << r.name; }

class SignedManifestRule : public ::testing::TestWithParam<SignedRow> {};

// What the publisher reads without a problem and verify --key passes (no
// store history at hand) is what launchers with keys accept, and nothing else.
TEST_P(SignedManifestRule, PublisherAndVerifyAgreeWithSignedLaunchers) {
    const auto& row = GetParam();
    const ManifestReading reading = read_manifest(row.manifest);
    std::vector<std::string> refusals = reading.problems;
    // Problems from reading and from check_release_fields are pooled. Only the cause text of the
    // latter is taken, judged at the current clock time.
    for (auto& p : check_release_fields(reading, std::nullopt, clock_seconds()).problems) refusals.push_back(p.cause);
    // Only accept versus refuse has to agree; the wording of the publisher's problems is not
    // compared with the launcher's message.
    EXPECT_EQ(refusals.empty(), row.verdict == "ok")
        << row.manifest << "\nlauncher: " << row.verdict << "\npublisher: " << ::testing::PrintToString(refusals);
}

INSTANTIATE_TEST_SUITE_P(Table, SignedManifestRule, ::testing::ValuesIn(signed_rows()),
                         [](const auto& info) { return info.param.name; });

// A store published into with the tool's own functions; the key pair is the
// vectors' primary.
class SignedStore : public ::testing::Test {
protected:
    // One client file is enough for a release. Tests that publish again overwrite it first, so
    // each release has new content.
    void SetUp() override { write_file(dir / "game/bin64/vesk.bin", "client v1"); }

    // Builds dir/game into the store at dir/out with two jobs and the given issuing options.
    BuildResult build(const std::string& version, IssueOptions issue = {}) {
        BuildOptions o{version, dir / "game", dir / "out"};
        o.jobs = 2;
        o.issue = std::move(issue);
        return build_release(o);
    }
    // Issuing options that sign with kVectors/NAME.key.pem. A name without such a file gives a
    // path that does not exist, which UsageErrorsComeBeforeAnyWork relies on.
    static IssueOptions signing(const char* key = "primary") {
        IssueOptions issue;
        issue.sign_key = kVectors / (std::string(key) + ".key.pem");
        return issue;
    }
    // Verifies dir/out against the named public keys, with now passed through as
    // VerifyOptions::now.
    VerifyResult verify(std::int64_t now = 0, std::vector<std::string> keys = {"primary"}) {
        VerifyOptions o{dir / "out"};
        for (const auto& k : keys) o.keys.push_back(kVectors / (k + ".pub.pem"));
        o.now = now;
        return verify_store(o);
    }
    fs::path launcher(const std::string& name) const { return dir / "out/launcher" / name; }
    std::string served() const { return read_file(launcher("manifest.json")); }
    // Checks the live manifest against manifest.json.sig with the primary public key,
    // independently of verify_store.
    bool served_verifies() const {
        return verify_bytes(public_key("primary").get(), served(), read_file(launcher("manifest.json.sig")));
    }

    TempDir dir;
};

TEST_F(SignedStore, BuildSignsAndEveryPublicationTakesTheNextSerial) {
    // Serials count publications of the store: the first build takes 1, the next build 2, and the
    // rollback 3, even though it serves the 1.0 content again.
    const BuildResult first = build("1.0", signing());
    ASSERT_EQ(first.exit_code, kExitOk) << (first.error ? first.error->message() : first.usage_error);
    EXPECT_TRUE(first.issued.is_signed);
    EXPECT_EQ(first.issued.serial, 1u);
    EXPECT_TRUE(served_verifies());
    const VerifyResult ok = verify();
    EXPECT_EQ(ok.exit_code, kExitOk) << ::testing::PrintToString(told(ok.problems));

    write_file(dir / "game/bin64/vesk.bin", "client v2");
    EXPECT_EQ(build("2.0", signing()).issued.serial, 2u);
    // Without a target, the rollback goes to the release served before; it is issued and signed
    // like a build.
    RollbackOptions back{dir / "out"};
    back.issue = signing();
    const RollbackResult r = rollback_store(back);
    ASSERT_EQ(r.exit_code, kExitOk);
    EXPECT_EQ(r.issued.serial, 3u);
    EXPECT_EQ(read_manifest(served()).version, "1.0");
    EXPECT_TRUE(served_verifies());
    EXPECT_EQ(verify().exit_code, kExitOk);
}

// What verify --key finds in a served manifest that launchers with the key refuse.
TEST_F(SignedStore, VerifyWithKeyNamesWhatSignedLaunchersRefuse) {
    // v1 and its signature are saved before v2 goes live, so they can be served again in the
    // replay case.
    ASSERT_EQ(build("1.0", signing()).exit_code, kExitOk);
    const std::string v1 = served(), v1_sig = read_file(launcher("manifest.json.sig"));
    write_file(dir / "game/bin64/vesk.bin", "client v2");
    ASSERT_EQ(build("2.0", signing()).exit_code, kExitOk);

    struct Case {
        const char* name;
        std::function<void()> change;
        const char* problem;
    };
    const std::string v2 = served(), v2_sig = read_file(launcher("manifest.json.sig"));
    // stripped: no signature file. tampered: v1's valid signature beside v2's text. replayed: a
    // matching v1 pair whose serial 1 is below the 2 in the store's history, so only the history
    // catches it.
    const std::vector<Case> cases = {
        {"stripped", [&] { fs::remove(launcher("manifest.json.sig")); }, "manifest.json.sig: missing"},
        {"tampered", [&] { write_file(launcher("manifest.json.sig"), v1_sig); },
         "manifest.json.sig: does not verify the manifest"},
        {"replayed", [&] { write_file(launcher("manifest.json"), v1); write_file(launcher("manifest.json.sig"), v1_sig); },
         "manifest: serial 1 is lower than 2"},
    };
    for (const auto& c : cases) {
        // Each case starts from the live v2 pair, so one case's change does not leak into the
        // next.
        write_file(launcher("manifest.json"), v2);
        write_file(launcher("manifest.json.sig"), v2_sig);
        c.change();
        const VerifyResult r = verify();
        EXPECT_EQ(r.exit_code, kExitInvalid) << c.name;
        // Each line names what it is about once, then the cause.
        EXPECT_THAT(told(r.problems), ::testing::Contains(::testing::StartsWith(c.problem))) << c.name;
    }
    write_file(launcher("manifest.json"), v2);
    write_file(launcher("manifest.json.sig"), v2_sig);
    // verify passes if any of the given keys verifies the signature.
    EXPECT_EQ(verify(0, {"recovery"}).exit_code, kExitInvalid) << "only the key that signed verifies";
    EXPECT_EQ(verify(0, {"recovery", "primary"}).exit_code, kExitOk) << "one of the keys is enough";
    // Published unsigned on purpose afterwards: the old signature goes, signed launchers say "not signed".
    IssueOptions unsigned_release;
    unsigned_release.unsigned_release = true;
    ASSERT_EQ(build("3.0", unsigned_release).exit_code, kExitOk);
    EXPECT_FALSE(fs::exists(launcher("manifest.json.sig")));
}

TEST_F(SignedStore, VerifyWarnsBeforeAndFailsAfterTheExpiryTime) {
    // Expiry is set at issue time: now 1800000000 plus 30 days of 86400 seconds gives 1802592000,
    // written into the manifest as a UTC time.
    IssueOptions issue = signing();
    issue.expires_days = 30;
    issue.now = 1800000000;
    const BuildResult built = build("1.0", issue);
    ASSERT_EQ(built.exit_code, kExitOk);
    EXPECT_EQ(built.issued.expires, format_utc_time(1800000000 + 30 * 86400));
    EXPECT_EQ(read_manifest(served()).expires, 1800000000 + 30 * 86400);

    // With 30 days left there is no warning. At day 20, 10 days remain, inside the 14-day window,
    // so verify passes with one warning. At the expiry second itself the manifest already counts
    // as expired.
    const VerifyResult early = verify(1800000000);
    EXPECT_EQ(early.exit_code, kExitOk);
    EXPECT_TRUE(early.warnings.empty());
    const VerifyResult near = verify(1800000000 + 20 * 86400);
    EXPECT_EQ(near.exit_code, kExitOk);
    EXPECT_THAT(near.warnings, ::testing::ElementsAre(::testing::HasSubstr("within 14 days")));
    const VerifyResult late = verify(1800000000 + 30 * 86400);
    EXPECT_EQ(late.exit_code, kExitInvalid);
    EXPECT_THAT(told(late.problems), ::testing::Contains(::testing::StartsWith("manifest: expired at " + built.issued.expires)));
}

// The private key stays on another machine: only the staged manifest goes
// there, only its signature comes back.
TEST_F(SignedStore, OfflineSigningStagesSignsAndReleasesTogether) {
    // The first release is signed on the host and stays live throughout staging.
    ASSERT_EQ(build("1.0", signing()).exit_code, kExitOk);
    const std::string live = served();
    write_file(dir / "game/bin64/vesk.bin", "client v2");
    IssueOptions stage;
    stage.stage = true;
    // Staging assigns the next serial, 2, and writes launcher/staged.json without touching the
    // live manifest.
    const BuildResult staged = build("2.0", stage);
    ASSERT_EQ(staged.exit_code, kExitOk);
    EXPECT_EQ(staged.issued.serial, 2u);
    EXPECT_EQ(staged.issued.staged_path, launcher("staged.json"));
    EXPECT_EQ(served(), live) << "nothing goes live before its signature";

    // The offline machine.
    TempDir offline;
    fs::copy_file(launcher("staged.json"), offline / "staged.json");
    // Only the copied staged.json and the private key reach the sign command, which writes the
    // signature beside the copy as staged.json.sig. The 9 bytes are the length of the one file,
    // "client v2".
    const auto signed_run = run_tool({"sign", (kVectors / "primary.key.pem").string(), (offline / "staged.json").string()});
    ASSERT_EQ(signed_run.exit_code, 0) << signed_run.err;
    EXPECT_EQ(signed_run.out, "signing version 2.0, serial 2: 1 file, 9 bytes\n"
                              "not compared with a live release (--against MANIFEST compares)\n"
                              "signed version 2.0, serial 2: " +
                                  (offline / "staged.json.sig").string() + "\n");

    // release checks the given signature with the given public key against the store's staged.json
    // before anything goes live.
    const auto release = [&](const char* key) {
        return run_tool({"release", "--key", (kVectors / (std::string(key) + ".pub.pem")).string(),
                         (dir / "out").string(), (offline / "staged.json.sig").string()});
    };
    const auto wrong = release("recovery");
    // A signature that the given key does not verify gives status 4 and leaves the live manifest
    // as it was.
    EXPECT_EQ(wrong.exit_code, 4);
    EXPECT_NE(wrong.err.find("does not verify staged.json"), std::string::npos) << wrong.err;
    EXPECT_EQ(served(), live);

    const auto done = release("primary");
    ASSERT_EQ(done.exit_code, 0) << done.err;
    EXPECT_EQ(done.out, "released version 2.0, serial 2, signed: 1 entry, 1 blob\n");
    // What is released is exactly the staged text that was signed. The staged file is consumed, so
    // a second release finds nothing to release.
    EXPECT_EQ(served(), read_file(offline / "staged.json"));
    EXPECT_TRUE(served_verifies());
    EXPECT_FALSE(fs::exists(launcher("staged.json")));
    // Two kept copies remain: the 1.0 release and the one just released.
    EXPECT_EQ(test::list_names(dir / "out/launcher/manifests").size(), 2u) << "the released build is kept";
    EXPECT_NE(release("primary").err.find("nothing is staged"), std::string::npos);
}

TEST_F(SignedStore, AStagedReleaseOvertakenByAPublicationIsRefused) {
    IssueOptions stage;
    stage.stage = true;
    // A staged release with serial 1, signed in-process over the exact staged bytes.
    ASSERT_EQ(build("1.0", stage).exit_code, kExitOk);
    const std::string staged_text = read_file(launcher("staged.json"));
    const std::string sig = (dir / "staged.sig").string();
    write_file(sig, sign_bytes(private_key("primary").get(), staged_text));
    write_file(dir / "game/bin64/vesk.bin", "client v2");
    // The signed host build takes serial 2 and drops the staged file.
    ASSERT_EQ(build("1.1", signing()).exit_code, kExitOk) << "published on the host meanwhile";
    EXPECT_FALSE(fs::exists(launcher("staged.json"))) << "what goes live replaces what was staged";
    const std::string live = served();

    // Fields in order: the store, the detached signature, and the list of public keys to try.
    const ReleaseOptions o{dir / "out", sig, {kVectors / "primary.pub.pem"}};
    // First refusal: nothing is staged any more.
    EXPECT_EQ(release_staged(o).exit_code, kExitInvalid);
    write_file(launcher("staged.json"), staged_text);  // brought back by hand
    // With the staged text restored, the signature verifies, but its serial 1 is not above the
    // live 2. It is still refused and the live manifest stays.
    const ReleaseResult late = release_staged(o);
    EXPECT_EQ(late.exit_code, kExitInvalid);
    EXPECT_THAT(told(late.problems), ::testing::Contains(::testing::HasSubstr("serial 1 is not above 2")));
    EXPECT_EQ(served(), live);
}

TEST_F(SignedStore, UsageErrorsComeBeforeAnyWork) {
    // Refused here: signing and staging together, a key file that does not exist, and a public key
    // given where a private one is needed. None of these creates the output store.
    IssueOptions both = signing();
    both.stage = true;
    EXPECT_EQ(build("1.0", both).exit_code, kExitUsage);
    const BuildResult bad_key = build("1.0", signing("missing"));
    EXPECT_EQ(bad_key.exit_code, kExitUsage);
    EXPECT_NE(bad_key.usage_error.find("--sign-key"), std::string::npos);
    IssueOptions pub;
    pub.sign_key = kVectors / "primary.pub.pem";
    EXPECT_EQ(build("1.0", pub).exit_code, kExitUsage);
    EXPECT_FALSE(fs::exists(dir / "out"));
    // From the command line, an expiry of zero days ends the run with status 2.
    EXPECT_EQ(run_tool({"build", "--version", "1", "--expires-in", "0", (dir / "game").string(), (dir / "out").string()})
                  .exit_code,
              2);
}

TEST_F(SignedStore, PruneKeepsTheBlobsOfAStagedRelease) {
    // With keep 0, only what the live manifest names would be kept. The blob of the staged 2.0
    // release must survive too, or releasing it later would serve a file the store no longer has.
    ASSERT_EQ(build("1.0", signing()).exit_code, kExitOk);
    write_file(dir / "game/bin64/vesk.bin", "client v2");
    IssueOptions stage;
    stage.stage = true;
    ASSERT_EQ(build("2.0", stage).exit_code, kExitOk);
    VerifyOptions prune{dir / "out"};
    prune.prune = true;
    prune.keep = 0;
    ASSERT_EQ(verify_store(prune).exit_code, kExitOk);
    EXPECT_TRUE(fs::exists(dir / "out/launcher/files" / (sha256_hex("client v2") + ".bin")));
}

}  // namespace
}  // namespace hm
