// A signed store stays signed and one serial names one manifest: build and
// rollback do not drop the signature unasked, verify misses a signature
// without being given a key, every serial handed out (staged or published) is
// spent, a stage that was overtaken is named so at release, sign and release
// refuse an expired release, and sign shows what it signs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "manifest.hpp"
#include "publish.hpp"
#include "release.hpp"
#include "signature.hpp"
#include "test_util.hpp"
#include "text.hpp"

namespace hm {
namespace {

using test::read_file;
using test::run_tool;
using test::TempDir;
using test::ToolRun;
using test::write_file;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// The folder of test key files, named NAME.key.pem and NAME.pub.pem.
const fs::path kVectors = HM_SIGNING_VECTORS;

// Each test starts with a game folder holding only the client, in its own temporary folder.
class SignedHistory : public ::testing::Test {
protected:
    void SetUp() override { write_file(dir / "game/bin64/vesk.bin", "client v1"); }

    std::string game() const { return (dir / "game").string(); }
    std::string out() const { return (dir / "out").string(); }
    static std::string key(const char* name) { return (kVectors / (std::string(name) + ".key.pem")).string(); }
    static std::string pub(const char* name) { return (kVectors / (std::string(name) + ".pub.pem")).string(); }
    fs::path launcher(const std::string& name) const { return dir / "out/launcher" / name; }
    // The served manifest's text, compared before and after to show that a refused command changed
    // nothing.
    std::string served() const { return read_file(launcher("manifest.json")); }

    // `build` with these options before GAME_DIR and OUT_DIR.
    ToolRun build(const std::string& version, std::vector<std::string> options = {}) const {
        std::vector<std::string> args = {"build", "--version", version};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(game());
        args.push_back(out());
        return run_tool(args);
    }
    // Signs with the primary test key.
    ToolRun signed_build(const std::string& version) const { return build(version, {"--sign-key", key("primary")}); }
    // release trusts only primary's public key.
    ToolRun release(const fs::path& signature) const {
        return run_tool({"release", "--key", pub("primary"), out(), signature.string()});
    }
    // The staged manifest's signature, made as `sign` makes it on the offline machine.
    fs::path sign_staged(const std::string& name) const {
        // Signs the bytes of staged.json as they are now, so a later rewrite of the stage does not
        // change this signature.
        const KeyReading k = load_private_key(key("primary"));
        const fs::path sig = dir / name;
        write_file(sig, sign_bytes(k.key.get(), read_file(launcher("staged.json"))));
        return sig;
    }
    // A manifest with no serial reads as 0.
    static std::uint64_t serial_of(const std::string& text) { return read_manifest(text).serial.value_or(0); }

    TempDir dir;
};

TEST_F(SignedHistory, BuildAndRollbackRefuseToDropTheSignatureUnasked) {
    ASSERT_EQ(signed_build("1.0").exit_code, 0);
    write_file(dir / "game/bin64/vesk.bin", "client v2");
    ASSERT_EQ(signed_build("2.0").exit_code, 0);
    // Kept so every refused command below can be shown to leave both files untouched.
    const std::string manifest = served(), signature = read_file(launcher("manifest.json.sig"));

    const std::vector<std::pair<std::string, std::vector<std::string>>> unasked = {
        {"build", {"build", "--version", "2.1", game(), out()}},
        {"build --dry-run", {"build", "--dry-run", "--version", "2.1", game(), out()}},
        {"build --expires-in", {"build", "--expires-in", "30", "--version", "2.1", game(), out()}},
        {"rollback", {"rollback", out()}},
        {"rollback --to", {"rollback", "--to", "1.0", out()}},
    };
    // Each plain build or rollback on a signed store exits 2, and its message names the three ways
    // forward.
    for (const auto& [name, args] : unasked) {
        const ToolRun r = run_tool(args);
        EXPECT_EQ(r.exit_code, 2) << name << ": " << r.out << r.err;
        EXPECT_THAT(r.err, HasSubstr("the live release is signed")) << name;
        EXPECT_THAT(r.err, HasSubstr("--sign-key PRIVATE.pem or --stage")) << name;
        EXPECT_THAT(r.err, HasSubstr("--unsigned")) << name;
        EXPECT_EQ(served(), manifest) << name;
        EXPECT_EQ(read_file(launcher("manifest.json.sig")), signature) << name;
    }
    // --unsigned cannot be combined with signing or staging; both combinations exit 2.
    for (const char* with : {"--sign-key", "--stage"}) {
        std::vector<std::string> options = {"--unsigned", with};
        if (std::string(with) == "--sign-key") options.push_back(key("primary"));
        EXPECT_EQ(build("2.1", options).exit_code, 2) << with;
    }

    // Only --unsigned goes back to unsigned releases; after it, a plain build is unsigned again.
    const ToolRun unsigned_run = build("2.1", {"--unsigned"});
    ASSERT_EQ(unsigned_run.exit_code, 0) << unsigned_run.err;
    EXPECT_THAT(unsigned_run.out, HasSubstr(", not signed"));
    EXPECT_FALSE(fs::exists(launcher("manifest.json.sig")));
    EXPECT_EQ(build("2.2").exit_code, 0);
    EXPECT_EQ(run_tool({"rollback", out()}).exit_code, 0);
}

// A signed store passes verify without a key; once the signature file is gone, verify fails with 4
// on its own.
TEST_F(SignedHistory, VerifyWithoutAKeyMissesTheSignatureOfASignedStore) {
    ASSERT_EQ(signed_build("1.0").exit_code, 0);
    const ToolRun whole = run_tool({"verify", out()});
    EXPECT_EQ(whole.exit_code, 0) << whole.err;

    fs::remove(launcher("manifest.json.sig"));
    const ToolRun stripped = run_tool({"verify", out()});
    EXPECT_EQ(stripped.exit_code, 4) << stripped.out;
    EXPECT_THAT(stripped.err, HasSubstr("verify: manifest.json.sig: missing; this store's releases are signed"));
    // A build cannot drop it either: the store remembers that it signs.
    EXPECT_EQ(build("1.1").exit_code, 2);

    // The operator's own choice to publish unsigned is not a missing signature.
    ASSERT_EQ(build("1.1", {"--unsigned"}).exit_code, 0);
    const ToolRun chosen = run_tool({"verify", out()});
    EXPECT_EQ(chosen.exit_code, 0) << chosen.err;
}

// The dry run reports the same serial and signing mode as the real run would, in text and in JSON.
// The live release is serial 1, so 1.1 would take 2.
TEST_F(SignedHistory, ADryRunSaysWhatTheRealRunWouldSign) {
    ASSERT_EQ(signed_build("1.0").exit_code, 0);
    struct Case {
        std::vector<std::string> options;
        bool is_signed;
        bool staged;
        const char* text;
    };
    const std::vector<Case> cases = {
        {{"--sign-key", key("primary")}, true, false, "; serial 2, signed"},
        {{"--stage"}, false, true, "; serial 2, would be staged in "},
        {{"--unsigned"}, false, false, "; serial 2, not signed"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> options = c.options;
        options.push_back("--dry-run");
        const ToolRun text = build("1.1", options);
        EXPECT_EQ(text.exit_code, 0) << c.text << text.err;
        EXPECT_THAT(text.out, HasSubstr(c.text));
        options.push_back("--json");
        const auto doc = nlohmann::json::parse(build("1.1", options).out);
        EXPECT_EQ(doc.at("signed"), c.is_signed) << c.text;
        EXPECT_EQ(doc.at("serial"), 2) << c.text;
        EXPECT_EQ(doc.at("staged").is_null(), !c.staged) << c.text;
    }
    // The dry runs spend nothing, so the real signed build still gets serial 2.
    EXPECT_EQ(serial_of(served()), 1u) << "a dry run spends no serial";
    EXPECT_THAT(signed_build("1.1").out, HasSubstr("; serial 2, signed"));
}

// Each way a serial is handed out takes a new one, whatever waits unsigned.
TEST_F(SignedHistory, EveryStagedOrPublishedSerialIsSpentOnce) {
    // Serial 1.
    ASSERT_EQ(signed_build("1.0").exit_code, 0);
    write_file(dir / "game/bin64/vesk.bin", "client v2");
    // Serial 2, which is why named starts at 2.
    ASSERT_EQ(signed_build("1.1").exit_code, 0) << "something to roll back to";
    write_file(dir / "game/bin64/vesk.bin", "client v3");
    struct Step {
        const char* name;
        std::function<ToolRun()> run;
        const char* file;  // what it wrote
    };
    const std::vector<Step> steps = {
        {"build --stage", [&] { return build("2.0", {"--stage"}); }, "staged.json"},
        {"build --stage again", [&] { return build("2.0", {"--stage"}); }, "staged.json"},
        {"rollback --stage", [&] { return run_tool({"rollback", "--stage", out()}); }, "staged-rollback.json"},
        {"build --stage after it", [&] { return build("2.1", {"--stage"}); }, "staged.json"},
        {"build live", [&] { return signed_build("2.2"); }, "manifest.json"},
    };
    // A map sorted by serial, so rbegin is the highest serial handed out so far. Each step must
    // take exactly one more: 3, 4, 5, 6, then 7 for the live build.
    std::map<std::uint64_t, std::string> named = {{2, ""}};
    for (const auto& step : steps) {
        const ToolRun r = step.run();
        ASSERT_EQ(r.exit_code, 0) << step.name << ": " << r.err;
        const std::string text = read_file(launcher(step.file));
        const std::uint64_t serial = serial_of(text);
        EXPECT_EQ(serial, named.rbegin()->first + 1) << step.name << " took a serial already handed out";
        named.emplace(serial, text);
    }
}

// Each case stages 2.0 as serial 3 and signs it, lets another command take serial 4, and then
// expects release to refuse and leave the served manifest as it was.
TEST_F(SignedHistory, ReleaseOfAnOvertakenStageSaysSo) {
    struct Case {
        const char* name;
        std::function<ToolRun()> overtake;
        const char* by;
    };
    const std::vector<Case> cases = {
        {"a live build", [&] { return signed_build("2.1"); }, "overtaken by serial 4 (published)"},
        {"a second stage", [&] { return build("2.1", {"--stage"}); }, "overtaken by serial 4 (staged)"},
        {"a rollback", [&] { return run_tool({"rollback", "--sign-key", key("primary"), out()}); },
         "overtaken by serial 4 (published)"},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty store, so the serials are the same every time.
        fs::remove_all(dir / "out");
        write_file(dir / "game/bin64/vesk.bin", "client v1");
        ASSERT_EQ(signed_build("1.0").exit_code, 0) << c.name;
        write_file(dir / "game/bin64/vesk.bin", "client v2");
        ASSERT_EQ(signed_build("1.1").exit_code, 0) << c.name;
        write_file(dir / "game/bin64/vesk.bin", "client v3");
        ASSERT_EQ(build("2.0", {"--stage"}).exit_code, 0) << c.name;
        const fs::path sig = sign_staged("first.sig");
        // Must succeed on its own; only the release after it is expected to fail.
        const ToolRun overtaken = c.overtake();
        ASSERT_EQ(overtaken.exit_code, 0) << c.name << ": " << overtaken.err;
        const std::string live = served();

        const ToolRun r = release(sig);
        EXPECT_EQ(r.exit_code, 4) << c.name;
        EXPECT_THAT(r.err, HasSubstr("signs the release staged as serial 3 (version 2.0), " + std::string(c.by) +
                                     ": stage and sign again"))
            << c.name;
        EXPECT_EQ(served(), live) << c.name;
    }
}

// The same rule as verify --key: refused once expired, a warning within 14 days.
TEST_F(SignedHistory, SignAndReleaseRefuseAnExpiredReleaseAndWarnBeforeIt) {
    struct Case {
        std::int64_t staged_days_ago;  // with 30 days to expire from then
        int exit_code;
        const char* told;  // on standard error
    };
    const std::vector<Case> cases = {
        {40, 4, ": expired at "},
        {20, 0, "warning: manifest expires at "},
        {0, 0, ""},
    };
    for (const auto& c : cases) {
        const std::string name = "staged " + std::to_string(c.staged_days_ago) + " days ago";
        fs::remove_all(dir / "out");
        BuildOptions o{"2.0", dir / "game", dir / "out"};
        o.issue.stage = true;
        o.issue.expires_days = 30;
        o.issue.now = clock_seconds() - c.staged_days_ago * 86400;
        ASSERT_EQ(build_release(o).exit_code, kExitOk) << name;

        // Named per case, because the temporary folder is kept between cases. copy_file fails by
        // default when its target already exists.
        const fs::path offline = dir / ("offline-" + std::to_string(c.staged_days_ago) + ".json");
        fs::copy_file(launcher("staged.json"), offline);
        const ToolRun s = run_tool({"sign", key("primary"), offline.string()});
        EXPECT_EQ(s.exit_code, c.exit_code) << name << ": " << s.err;
        EXPECT_THAT(s.err, HasSubstr(c.told)) << name;
        // sign writes FILE.sig next to the file only when it does not refuse.
        EXPECT_EQ(fs::exists(offline.string() + ".sig"), c.exit_code == 0) << name;

        const ToolRun r = release(sign_staged("staged.sig"));
        EXPECT_EQ(r.exit_code, c.exit_code) << name << ": " << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.told)) << name;
        // The build only staged, so a served manifest exists only if release went through.
        EXPECT_EQ(fs::exists(launcher("manifest.json")), c.exit_code == 0) << name;
        if (c.staged_days_ago == 0) EXPECT_TRUE(r.err.empty()) << r.err;
    }
}

TEST_F(SignedHistory, SignShowsWhatItSignsAndWhatChanged) {
    // Release 1.0 is the 9-byte client plus two 4-byte paks.
    write_file(dir / "game/data/a.pak", "aaaa");
    write_file(dir / "game/data/b.pak", "bbbb");
    ASSERT_EQ(signed_build("1.0").exit_code, 0);
    const fs::path live = dir / "live.json";
    fs::copy_file(launcher("manifest.json"), live);
    write_file(dir / "game/data/a.pak", "AAAAAA");
    fs::remove(dir / "game/data/b.pak");
    write_file(dir / "game/data/c.pak", "cccccccc");
    // The stage changes a.pak to 6 bytes, drops b.pak and adds an 8-byte c.pak.
    ASSERT_EQ(build("2.0", {"--stage", "--expires-in", "30"}).exit_code, 0);
    // The expected text uses the stage's own expiry, formatted as the tool formats it.
    const std::string expires = format_utc_time(*read_manifest(read_file(launcher("staged.json"))).expires);
    const std::string what = "version 2.0, serial 2, expires " + expires;
    const std::string sig = launcher("staged.json.sig").string();

    // --against names the live manifest to compare with.
    const ToolRun compared = run_tool({"sign", "--against", live.string(), key("primary"), launcher("staged.json").string()});
    ASSERT_EQ(compared.exit_code, 0) << compared.err;
    // 9 + 6 + 8 bytes in 3 files; a player holding 1.0 downloads the new a.pak and c.pak.
    EXPECT_EQ(compared.out, "signing " + what + ": 3 files, 23 bytes\n" +
                                "since version 1.0: 1 file added, 1 changed, 1 removed; a player downloads 14 bytes\n" +
                                "signed " + what + ": " + sig + "\n");

    // Without --against, the change line is replaced by a hint and the rest is the same.
    const ToolRun alone = run_tool({"sign", key("primary"), launcher("staged.json").string()});
    ASSERT_EQ(alone.exit_code, 0) << alone.err;
    EXPECT_EQ(alone.out, "signing " + what + ": 3 files, 23 bytes\n" +
                             "not compared with a live release (--against MANIFEST compares)\n" + "signed " + what +
                             ": " + sig + "\n");

    // Compared with a release that is not older: this stage was overtaken.
    const ToolRun newer = run_tool({"sign", "--against", launcher("staged.json").string(), key("primary"),
                                    launcher("staged.json").string()});
    EXPECT_EQ(newer.exit_code, 0) << newer.err;
    EXPECT_THAT(newer.err, HasSubstr("warning: the release compared with has serial 2, not below this one's"));
}

}  // namespace
}  // namespace hm
