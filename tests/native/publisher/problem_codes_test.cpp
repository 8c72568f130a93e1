// The `code` of each refusal and problem in --json: scripts group and match on
// it, so each kind of fault must name its own code from problem_code.hpp,
// whatever its text says about paths and versions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "problem_code.hpp"
#include "publish.hpp"
#include "release.hpp"
#include "sha256.hpp"
#include "signature.hpp"
#include "test_util.hpp"

namespace hm {
namespace {

using test::run_tool;
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

// A published store in dir/out with two files, and what a row runs against it.
struct Fixture {
    // Declared before game and out so that it is bound before their initialisers read it; the
    // Fixture holds only a reference, so it must not outlive the TempDir it was built on.
    const TempDir& dir;
    std::string game = (dir / "game").string();
    std::string out = (dir / "out").string();
    // Stored files sit under out/launcher/files, named by the SHA-256 hex of their content plus
    // ".bin". So blob("pak") is where the content of game/data/a.pak lands, and rows can damage
    // that blob without reading the manifest.
    fs::path blob(const std::string& content) const {
        return dir / "out/launcher/files" / (sha256_hex(content) + ".bin");
    }
    // Publishes version 1 of a game holding the client at bin64/vesk.bin and data/a.pak. The
    // ASSERT_EQ returns only from this helper, not from the row that called it, but the test is
    // still marked failed.
    void publish(const std::vector<std::string>& extra = {}) const {
        write_file(dir / "game/bin64/vesk.bin", "client");
        write_file(dir / "game/data/a.pak", "pak");
        std::vector<std::string> args = {"build", "--version", "1"};
        // Extra options go after the version and before the two folders, which always come last.
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), {game, out});
        ASSERT_EQ(run_tool(args).exit_code, 0);
    }
    // Makes the pair name.pem and name.pub.pem in the temporary folder and returns the name for
    // building either path. EXPECT rather than ASSERT because a function that returns a value
    // cannot use a fatal assertion.
    std::string key(const std::string& name) const {
        const std::string priv = (dir / (name + ".pem")).string(), pub = (dir / (name + ".pub.pem")).string();
        EXPECT_EQ(run_tool({"keygen", priv, pub}).exit_code, 0);
        return name;
    }
};

// A launcher exe as far as the publisher reads one: the stamped script's lines.
std::string stamped_launcher(const std::vector<std::string>& keys) {
    // Builds a PowerShell list of key bodies from the test vectors. For keys {"primary",
    // "recovery"} it becomes 'body1', 'body2'.
    std::string list;
    for (const auto& key : keys) {
        std::string body;
        // Each body is the public PEM with its armour lines dropped and the base64 lines joined
        // into one string.
        std::istringstream pem(test::read_file(fs::path(HM_SIGNING_VECTORS) / (key + ".pub.pem")));
        for (std::string line; std::getline(pem, line);)
            if (line.rfind("-----", 0) != 0) body += line;
        // The first entry opens with a bare quote and each later one with ", '", so no stray comma
        // is left at either end.
        list += (list.empty() ? "'" : ", '") + body + "'";
    }
    // Lines end in CRLF. The key list is the only part that changes between calls; the host,
    // revoked list and version are the same every time.
    return "$script:PublicHost = 'hollowmere.example'\r\n$script:ManifestKeys = @(" + list +
           ")\r\n$script:RevokedKeys = @()\r\n$script:CurrentVersion = '0.3.0'\r\n";
}

// One table entry: how to set the fixture up, the exit code the tool must give, and the codes it
// must report.
struct Row {
    std::string name;
    // Sets the fixture up and returns the command line (with --json).
    std::function<std::vector<std::string>(const Fixture&)> prepare;
    // 1 for build's refusals and 4 for the problems that verify, rollback --list or a prune find,
    // as the rows below expect.
    int exit_code;
    std::vector<std::string> codes;  // of the refusals, or of the problem groups in order
};

// Lets gtest print a failing row by its name instead of dumping the std::function.
void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

// Every row but two starts from an empty temporary folder. The exceptions are the
// launcher-without-keys row, which also reads HM_SIGNING_VECTORS and HM_LAUNCHER_SCRIPT, and the
// launcher-new-key-unproven row, which reads HM_SIGNING_VECTORS.
std::vector<Row> rows() {
    return {
        {"paths the launcher or Windows refuse",
         [](const Fixture& f) {
             // The client is written so that only the two bad names are refused, not a missing
             // client as well.
             write_file(f.dir / "game/bin64/vesk.bin", "client");
             // Two faults in one run: both must come back as separate refusals, reserved-name
             // before colon.
             write_file(f.dir / "game/Data/aux.dat", "x");
             write_file(f.dir / "game/a:b.pak", "x");
             return std::vector<std::string>{"build", "--json", "--version", "1", f.game, f.out};
         },
         1,
         {"reserved-name", "colon"}},
        {"a game folder without the client",
         [](const Fixture& f) {
             // No bin64/vesk.bin, so the only fault is the missing client.
             write_file(f.dir / "game/data/a.pak", "x");
             return std::vector<std::string>{"build", "--json", "--version", "1", f.game, f.out};
         },
         1,
         {"missing-client"}},
        {"a store inside the game folder",
         [](const Fixture& f) {
             write_file(f.dir / "game/bin64/vesk.bin", "client");
             // The store is the game folder's www subfolder, so the store would sit inside the
             // game folder.
             return std::vector<std::string>{"build", "--json", "--version", "1", f.game, f.game + "/www"};
         },
         1,
         {"out-inside-game"}},
        {"no store",
         [](const Fixture& f) {
             // Nothing is built, so dir/out does not exist at all.
             return std::vector<std::string>{"verify", "--json", f.out};
         },
         4,
         {"store-missing"}},
        {"no store to list",
         [](const Fixture& f) {
             // rollback --list reports the same code and exit code as verify when there is no
             // store.
             return std::vector<std::string>{"rollback", "--list", "--json", f.out};
         },
         4,
         {"store-missing"}},
        {"no manifest",
         [](const Fixture& f) {
             f.publish();
             // The blobs stay; only the manifest that names them is gone.
             fs::remove(f.dir / "out/launcher/manifest.json");
             return std::vector<std::string>{"verify", "--json", f.out};
         },
         4,
         {"manifest-missing"}},
        {"a manifest that is not JSON",
         [](const Fixture& f) {
             f.publish();
             // A single brace is cut-off JSON, so the file exists but cannot be parsed.
             write_file(f.dir / "out/launcher/manifest.json", "{");
             return std::vector<std::string>{"verify", "--json", f.out};
         },
         4,
         {"manifest-invalid"}},
        {"blobs missing, cut short, altered and replaced by a folder",
         [](const Fixture& f) {
             // Version 1 stores the blobs for "client" and "pak".
             f.publish();
             write_file(f.dir / "game/data/b.pak", "bbb");
             write_file(f.dir / "game/data/c.pak", "ccc");
             // Version 2 adds the blobs for "bbb" and "ccc", so four blobs can each be damaged in
             // a different way.
             EXPECT_EQ(run_tool({"build", "--version", "2", f.game, f.out}).exit_code, 0);
             // Each blob gets one fault: removed, cut from 3 bytes to 2, rewritten to a
             // same-length text with another hash, and replaced by a folder.
             fs::remove(f.blob("client"));
             write_file(f.blob("pak"), "pa");
             write_file(f.blob("bbb"), "BBB");
             fs::remove(f.blob("ccc"));
             fs::create_directory(f.blob("ccc"));
             // --max-problems 0 lifts the cap so all four groups reach the JSON.
             return std::vector<std::string>{"verify", "--json", "--max-problems", "0", f.out};
         },
         4,
         // In the order the blob names sort: by their SHA-256.
         [] {
             // The expected codes are paired with their blob names and sorted by those names, so
             // the list follows the same hash order the tool reports in.
             std::vector<std::pair<std::string, std::string>> by_name = {{sha256_hex("client"), "blob-missing"},
                                                                         {sha256_hex("pak"), "blob-wrong-length"},
                                                                         {sha256_hex("bbb"), "blob-wrong-sha256"},
                                                                         {sha256_hex("ccc"), "blob-not-a-file"}};
             std::sort(by_name.begin(), by_name.end());
             std::vector<std::string> codes;
             for (const auto& [name, code] : by_name) codes.push_back(code);
             return codes;
         }()},
        {"files the web server's user cannot read",
         [](const Fixture& f) {
             f.publish();
             // Leaves read access to the owner only, so a user named nobody, who is not the owner,
             // cannot read the pak blob.
             fs::permissions(f.blob("pak"), fs::perms::owner_read | fs::perms::owner_write);
             return std::vector<std::string>{"verify", "--json", "--web-user", "nobody", f.out};
         },
         4,
         {"web-user-cannot-read"}},
        {"no signature where --key asks for one",
         [](const Fixture& f) {
             f.publish();
             // A key is made, but the store was published unsigned, so verify --key finds no
             // signature to check.
             const std::string key = f.key("primary");
             return std::vector<std::string>{"verify", "--json", "--key", (f.dir / (key + ".pub.pem")).string(), f.out};
         },
         4,
         {"signature-missing"}},
        {"a signature by another key",
         [](const Fixture& f) {
             // The store is signed with one key and checked with the other's public key, so a
             // signature exists but does not match.
             const std::string signer = f.key("signer"), other = f.key("other");
             f.publish({"--sign-key", (f.dir / (signer + ".pem")).string()});
             return std::vector<std::string>{"verify", "--json", "--key", (f.dir / (other + ".pub.pem")).string(),
                                             f.out};
         },
         4,
         {"signature-invalid"}},
        {"a launcher exe that pins no keys",
         [](const Fixture& f) {
             write_file(f.dir / "game/bin64/vesk.bin", "client");
             // The row expects HM_LAUNCHER_SCRIPT, given as the launcher exe, to pin no keys. The
             // build is signed so that the launcher is read at all.
             return std::vector<std::string>{"build", "--json", "--version", "1", "--sign-key",
                                             (fs::path(HM_SIGNING_VECTORS) / "primary.key.pem").string(), "--launcher",
                                             HM_LAUNCHER_SCRIPT, f.game, f.out};
         },
         1,
         {"launcher-without-keys"}},
        {"a launcher exe that holds no launcher script",
         [](const Fixture& f) {
             write_file(f.dir / "game/bin64/vesk.bin", "client");
             // A two-byte file that starts like an exe but holds no stamped script.
             write_file(f.dir / "HollowmereLauncher.exe", "MZ");
             return std::vector<std::string>{"build", "--json", "--version", "1", "--sign-key",
                                             (fs::path(HM_SIGNING_VECTORS) / "primary.key.pem").string(), "--launcher",
                                             (f.dir / "HollowmereLauncher.exe").string(), f.game, f.out};
         },
         1,
         {"launcher-not-stamped"}},
        {"a launcher exe that is not there",
         [](const Fixture& f) {
             write_file(f.dir / "game/bin64/vesk.bin", "client");
             // The launcher path is given, but no file was ever written there.
             return std::vector<std::string>{"build", "--json", "--version", "1", "--sign-key",
                                             (fs::path(HM_SIGNING_VECTORS) / "primary.key.pem").string(), "--launcher",
                                             (f.dir / "HollowmereLauncher.exe").string(), f.game, f.out};
         },
         1,
         {"launcher-unreadable"}},
        {"a launcher exe with a key the launcher served now does not pin, unproven",
         [](const Fixture& f) {
             // The same private key signs both builds, so the only change between them is the
             // launcher's key list.
             const std::string sign_key = (fs::path(HM_SIGNING_VECTORS) / "primary.key.pem").string();
             // v1 pins primary and recovery and is published first, so its list is what the served
             // launcher pins.
             write_file(f.dir / "v1.exe", stamped_launcher({"primary", "recovery"}));
             // v2 adds stranger, which the served launcher does not pin and which nothing has
             // proven, so build version 2 is refused.
             write_file(f.dir / "v2.exe", stamped_launcher({"primary", "stranger", "recovery"}));
             f.publish({"--sign-key", sign_key, "--launcher", (f.dir / "v1.exe").string()});
             return std::vector<std::string>{"build", "--json", "--version", "2", "--sign-key", sign_key, "--launcher",
                                             (f.dir / "v2.exe").string(), f.game, f.out};
         },
         1,
         {"launcher-new-key-unproven"}},
        {"a kept manifest a prune cannot read",
         [](const Fixture& f) {
             f.publish();
             // An unreadable file among the kept manifests. The dry-run prune reads it and reports
             // it without removing anything.
             write_file(f.dir / "out/launcher/manifests/00000000T000000.000Z-s0-broken.json", "{");
             return std::vector<std::string>{"verify", "--json", "--prune", "--dry-run", f.out};
         },
         4,
         {"kept-manifest-invalid"}},
    };
}

// Each instance runs one row in its own temporary folder.
class ProblemCodes : public ::testing::TestWithParam<Row> {};

TEST_P(ProblemCodes, EachRefusalAndProblemNamesItsCodeFromTheList) {
    const Row& row = GetParam();
    TempDir dir;
    const Fixture fixture{dir};
    // prepare writes the files the command needs, so it must run before run_tool.
    const auto args = row.prepare(fixture);
    const auto r = run_tool(args);
    // Checked fatally first, so a wrong exit does not go on to parse output that may not be JSON.
    ASSERT_EQ(r.exit_code, row.exit_code) << r.err << r.out;
    const auto doc = nlohmann::json::parse(r.out);
    std::vector<std::string> codes;
    // Build refusals come as a "refusals" array; the other commands report problem groups under
    // problems.groups. Either way, the codes are gathered in output order.
    if (doc.contains("refusals")) {
        for (const auto& refusal : doc["refusals"]) {
            // value() gives an empty string when a code is missing, and the is_problem_code check
            // below then fails on it.
            codes.push_back(refusal.value("code", ""));
            // The text line names the rule; the code is the same name.
            EXPECT_EQ(refusal["code"], refusal["rule"]) << refusal.dump();
        }
    } else {
        // One code per group, not per problem: the four damaged blobs make four groups only
        // because each has its own code.
        for (const auto& group : doc["problems"]["groups"]) codes.push_back(group.value("code", ""));
    }
    // Every code must also be in the list from problem_code.hpp, not just match the row.
    for (const auto& code : codes) EXPECT_TRUE(is_problem_code(code)) << "'" << code << "' in " << doc.dump(1);
    EXPECT_EQ(codes, row.codes) << doc.dump(1);
}

// Test names come from the row names; case_name is given the index as well.
INSTANTIATE_TEST_SUITE_P(Table, ProblemCodes, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             return test::case_name(info.param.name, info.index);
                         });

// release writes no JSON, but its refusals are problems like verify's and
// carry their codes all the same.
TEST(ProblemCodes, ReleaseNamesWhyItRefusesAStagedManifest) {
    // The release cases call the library directly, so the signing vectors are read as paths here.
    const fs::path vectors = HM_SIGNING_VECTORS;
    // Signs the exact bytes of staged.json with the named vector key and writes the signature to
    // sig, as the sign command would on another machine.
    const auto sign = [&](const fs::path& out, const char* key, const fs::path& sig) {
        const KeyReading k = load_private_key(vectors / (std::string(key) + ".key.pem"));
        write_file(sig, sign_bytes(k.key.get(), test::read_file(out / "launcher/staged.json")));
    };
    // One way to make release refuse a stage. change runs after the build and before release.
    struct Case {
        std::string name;
        // When false, the build publishes live and leaves nothing staged to release.
        bool stage = true;
        std::int64_t staged_days_ago = 0;  // with 30 days to expire from then
        // Receives the folder and the signature path; each case writes some signature there, since
        // release is always handed one.
        std::function<void(const TempDir&, const fs::path& sig)> change;
        ProblemCode code;
        std::string launcher_key = {};  // the one key a launcher named by the stage pins; empty: none named
    };

    // Each case must yield exactly one problem with its code. Every case but "signed with another
    // key" and "a signature over the launcher's limit" signs with primary, the key release checks
    // against, so only the intended fault remains.
    const std::vector<Case> cases = {
        {"nothing staged", false, 0, [](const TempDir&, const fs::path& sig) { write_file(sig, "x"); },
         ProblemCode::NothingStaged},
        {"signed with another key", true, 0,
         [&](const TempDir& d, const fs::path& sig) { sign(d / "out", "recovery", sig); },
         ProblemCode::SignatureInvalid},
        {"a signature over the launcher's limit", true, 0,
         [](const TempDir&, const fs::path& sig) { write_file(sig, std::string(kMaxSignatureBytes + 1, 'x')); },
         ProblemCode::SignatureTooLarge},
        {"overtaken by a publication", true, 0,
         [&](const TempDir& d, const fs::path& sig) {
             // The stage is signed correctly before anything else changes.
             sign(d / "out", "primary", sig);
             // Kept so it can be put back after the build below moves the store on.
             const std::string staged = test::read_file(d / "out/launcher/staged.json");
             write_file(d / "game/bin64/vesk.bin", "client v2");
             // A live unsigned build of 1.1 takes a newer serial than the stage.
             BuildOptions o{"1.1", d / "game", d / "out"};
             o.issue.unsigned_release = true;
             ASSERT_EQ(build_release(o).exit_code, kExitOk);
             // The old stage and its valid signature are back, but a later serial was published
             // since, so release reports the stage as overtaken.
             write_file(d / "out/launcher/staged.json", staged);  // brought back by hand
         },
         ProblemCode::StageOvertaken},
        {"expired", true, 40, [&](const TempDir& d, const fs::path& sig) { sign(d / "out", "primary", sig); },
         ProblemCode::ManifestExpired},
        {"a blob gone", true, 0,
         [&](const TempDir& d, const fs::path& sig) {
             sign(d / "out", "primary", sig);
             // The signature stays valid; only the client's blob is gone, so release must check
             // the blobs, not just the signature.
             fs::remove(d / "out/launcher/files" / (sha256_hex("client") + ".bin"));
         },
         ProblemCode::BlobMissing},
        {"a launcher that does not pin the key that signed", true, 0,
         [&](const TempDir& d, const fs::path& sig) { sign(d / "out", "primary", sig); },
         ProblemCode::LauncherWithoutSigningKey, "recovery"},
    };
    // Each case builds a fresh store, so no case sees another's files.
    for (const auto& c : cases) {
        TempDir dir;
        write_file(dir / "game/bin64/vesk.bin", "client");
        BuildOptions o{"1.0", dir / "game", dir / "out"};
        o.issue.stage = c.stage;
        o.issue.expires_days = 30;
        // The release is dated back by whole days. 40 days ago with 30 days to run means it
        // expired 10 days ago.
        o.issue.now = clock_seconds() - c.staged_days_ago * 86400;
        // Only the last case names a launcher; the others stage without one.
        if (!c.launcher_key.empty()) {
            write_file(dir / "HollowmereLauncher.exe", stamped_launcher({c.launcher_key}));
            o.launcher_exe = dir / "HollowmereLauncher.exe";
        }
        // The build itself must succeed; only the release is meant to fail.
        ASSERT_EQ(build_release(o).exit_code, kExitOk) << c.name;
        const fs::path sig = dir / "staged.sig";
        c.change(dir, sig);
        // Release is given the store, the signature and a single trusted public key, primary.
        const ReleaseResult r = release_staged({dir / "out", sig, {vectors / "primary.pub.pem"}});
        // Every refusal uses the same exit code, whatever its cause; the problem code tells them
        // apart.
        EXPECT_EQ(r.exit_code, kExitInvalid) << c.name;
        std::vector<std::string_view> codes;
        // Codes are compared by name, so a failure message prints readable names, not enum values.
        for (const auto& p : r.problems) codes.push_back(code_name(p.code));
        // Exactly one problem, so a case does not pass while also tripping an unrelated check.
        EXPECT_THAT(codes, ::testing::ElementsAre(code_name(c.code))) << c.name;
    }
}

// Scripts match on the names: each is written once, in lower case with dashes.
TEST(ProblemCodeList, NamesAreDistinctAndKebabCase) {
    // Any name inserted a second time makes insert report false.
    std::set<std::string_view> seen;
    for (const auto& c : kProblemCodes) {
        EXPECT_TRUE(seen.insert(c.name).second) << c.name << " twice";
        // One or more runs of lower-case letters and digits joined by single dashes, e.g.
        // "blob-wrong-sha256". No leading, trailing or doubled dash is allowed.
        EXPECT_THAT(std::string(c.name), ::testing::MatchesRegex("[a-z0-9]+(-[a-z0-9]+)*")) << c.name;
    }
}

}  // namespace
}  // namespace hm
