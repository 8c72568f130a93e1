// The command line as a script sees it: the real executable, its exit codes,
// and what it prints where.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/stat.h>
#include <thread>

#include "limits.hpp"
#include "store.hpp"

#include <nlohmann/json.hpp>

#include "sha256.hpp"
#include "test_util.hpp"

namespace hm {
namespace {

using test::read_file;
using test::run_tool;
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

TEST(Cli, HelpListsTheCommandsAndTheExitCodes) {
    // Help goes to standard output with exit 0 and nothing on standard error, so a script can pipe
    // it. Each string below must appear somewhere in that text, and a failure names the string
    // that is missing.
    const auto r = run_tool({"--help"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(r.err.empty());
    // The limit figures are built from the constants in limits.hpp rather than written out, so the
    // printed help and the constants must agree for this loop to pass.
    for (const std::string& expected :
         {std::string("build --version TEXT"), std::string("verify [--prune"),
          std::string("verify --url https://HOST[:PORT]"), std::string("rollback [--to NAME"), std::string("Exit codes:"),
          std::string("  0  success"), std::string("  1  input refused"), std::string("  2  usage"),
          std::string("  3  I/O failure"), std::string("  4  verify failed"),
          // Limits as the constants say.
          "over " + std::to_string(kMaxPathUtf16) + " UTF-16", size_text(kMaxFileSize),
          "over " + std::to_string(kMaxFiles), "over " + size_text(kMaxManifestBytes),
          "at most " + std::to_string(kMaxFiles) + " files", std::string("(default: 5)")})
        EXPECT_NE(r.out.find(expected), std::string::npos) << expected;
    // Blobs are hashed as they are written, never read back.
    EXPECT_EQ(r.out.find("read back"), std::string::npos);
    // Exit 5 belongs to verify --url alone. It keeps a server that could not be reached apart from
    // a verify that ran and found problems (exit 4).
    EXPECT_NE(r.out.find("  5  verify --url could not reach the server"), std::string::npos);

    // Each command's own help: its usage and options, the exit codes, not the others'.
    struct Own {
        std::vector<std::string> args;
        std::string has, lacks;
    };
    // The rows also fix how help is asked for. -h works like --help, help COMMAND prints that
    // command's help, and --help after rollback --list wins and exits 0 instead of listing.
    for (const auto& c : std::vector<Own>{{{"build", "--help"}, "--dry-run  Checks and compares", "--to NAME"},
                                          {{"verify", "-h"}, "--resolve HOST:PORT:ADDRESS", "Refusal rules"},
                                          {{"rollback", "--list", "--help"}, "--to NAME|VERSION", "--web-user"},
                                          {{"help", "verify"}, "--only-added", "GAME_DIR"},
                                          {{"build", "--help"}, "--wait", "--key PUBLIC.pem"},
                                          // Commands without --wait or --json do not list them.
                                          {{"keygen", "--help"}, "keygen PRIVATE.pem PUBLIC.pem", "--wait"},
                                          {{"keygen", "--help"}, "Never overwrites", "--json"},
                                          {{"sign", "--help"}, "PRIVATE.pem MANIFEST", "--wait"},
                                          {{"sign", "--help"}, "MANIFEST.sig", "--json"},
                                          {{"release", "--help"}, "release --key PUBLIC.pem", "--wait"}}) {
        // Every per-command help must still carry the exit code table, since a script reading only
        // one command's help needs the codes too.
        const auto own = run_tool(c.args);
        EXPECT_EQ(own.exit_code, 0) << c.args[0];
        EXPECT_NE(own.out.find(c.has), std::string::npos) << c.args[0];
        EXPECT_EQ(own.out.find(c.lacks), std::string::npos) << c.args[0];
        EXPECT_NE(own.out.find("Exit codes:"), std::string::npos) << c.args[0];
    }
    // --version prints exactly one line, the tool name and then a three-part number, so a script
    // can match it with one pattern.
    const auto version = run_tool({"--version"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_THAT(version.out, ::testing::MatchesRegex("hollowmere-publish [0-9]+\\.[0-9]+\\.[0-9]+\n"));
}

TEST(Cli, UsageErrorsExitWithTwo) {
    TempDir dir;
    write_file(dir / "game/a", "a");
    const std::string game = (dir / "game").string(), out = (dir / "out").string();
    // Each case is malformed in exactly one way. They cover no command and an unknown command. For
    // build: no --version, --version with no value or an empty one, a missing or extra folder,
    // --jobs 0 and an unknown option. For verify: no store or two stores, a value given to
    // --prune, a CA file that is missing or is a folder, --resolve without an address or with one
    // that does not parse, --only-added in a form not taken, --resolve without --url, and a
    // negative --max-problems.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"publish"},
        {"build", game, out},
        {"build", "--version"},
        {"build", "--version", "1", game},
        {"build", "--version", "1", game, out, "extra"},
        {"build", "--version=", game, out},
        {"build", "--version", "1", "--jobs", "0", game, out},
        {"build", "--version", "1", "--fast", game, out},
        {"verify"},
        {"verify", out, out},
        {"verify", "--prune=yes", out},
        // A CA file that is not there is a bad argument, not a server fault.
        {"verify", "--url", "https://localhost:1", "--cacert", (dir / "missing.pem").string()},
        {"verify", "--url", "https://localhost:1", "--cacert", (dir / "game").string()},
        {"verify", "--url", "https://localhost:1", "--resolve", "localhost:1"},
        {"verify", "--url", "https://localhost:1", "--resolve", "localhost:1:not-an-address"},
        {"verify", "--url", "https://localhost:1", "--only-added"},
        {"verify", "--resolve", "localhost:1:127.0.0.1", out},
        {"verify", "--max-problems", "-1", out},
    };
    for (const auto& args : cases) {
        // Each run must give exit 2, a message prefixed with the tool name on standard error and
        // nothing on standard output. The shown string joins the arguments so a failing case can
        // be told apart.
        const auto r = run_tool(args);
        std::string shown;
        for (const auto& a : args) shown += a + " ";
        EXPECT_EQ(r.exit_code, 2) << shown;
        EXPECT_NE(r.err.find("hollowmere-publish: "), std::string::npos) << shown;
        EXPECT_TRUE(r.out.empty()) << shown;
    }
    // No case may create the output folder, not even those that name OUT_DIR correctly beside one
    // bad argument. Every one of these checks is met before anything is written.
    EXPECT_FALSE(fs::exists(dir / "out"));
}

// What checks the store itself is refused with --url by its own name, not
// taken for another option's value.
TEST(Cli, VerifyUrlRefusesStoreOnlyOptionsByName) {
    for (const auto& [option, value] :
         std::vector<std::pair<std::string, std::string>>{{"--keep", "3"}, {"--web-user", "nobody"}}) {
        // Each option gets a plausible value, so a refusal must name the option itself and cannot
        // be an objection to the value.
        const auto r = run_tool({"verify", "--url", "https://localhost:1", option, value});
        EXPECT_EQ(r.exit_code, 2) << option;
        EXPECT_NE(r.err.find(option + " works on OUT_DIR itself, not with --url"), std::string::npos)
            << option << ": " << r.err;
    }
}

// A key verify --url cannot use is a usage error before any request: exit 2,
// not the exit 5 of the closed port it would otherwise meet.
TEST(Cli, VerifyUrlReadsItsKeysBeforeAnyRequest) {
    TempDir dir;
    write_file(dir / "public.pem", "not a key");
    // A file that is not a key and a file that does not exist must both be reported as --key
    // errors. The absence of 'could not reach' shows no connection to the closed port 1 was tried
    // first.
    for (const auto& key : {dir / "public.pem", dir / "missing.pem"}) {
        const auto r = run_tool({"verify", "--url", "https://localhost:1", "--key", key.string()});
        EXPECT_EQ(r.exit_code, 2) << key;
        EXPECT_NE(r.err.find("--key: "), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("could not reach"), std::string::npos) << r.err;
    }
}

TEST(Cli, BuildThenVerifyPrintOneSummaryLineEach) {
    TempDir dir;
    write_file(dir / "game/bin64/vesk.bin", "client");
    write_file(dir / "game/Data/a.pak", "pak");
    const std::string game = (dir / "game").string(), out = (dir / "out").string();

    // Two files, so the summary counts 9 bytes: 'client' is 6 and 'pak' is 3. Each distinct
    // content becomes one blob.
    const auto built = run_tool({"build", "--version", "1.2.3", "--jobs", "2", game, out});
    EXPECT_EQ(built.exit_code, 0) << built.err;
    EXPECT_EQ(built.out,
              "published version 1.2.3: 2 files, 9 bytes; 2 blobs written (9 bytes), 0 reused; serial 1, not signed\n"
              "no earlier release: 2 files, a player downloads 9 bytes\n");
    EXPECT_TRUE(built.err.empty()) << "no progress line without a terminal: " << built.err;
    // A blob is stored under launcher/files as the SHA-256 hex of its content plus .bin, so its
    // name can be computed here without reading the store.
    EXPECT_TRUE(fs::exists(dir / "out/launcher/files" / (sha256_hex("client") + ".bin")));

    // --version=VALUE is the joined form of the same option. The content is unchanged, so both
    // blobs are reused and none written. The serial still moves from 1 to 2, and the comparison
    // with 1.2.3 shows no change.
    const auto again = run_tool({"build", "--version=1.2.4", game, out});
    EXPECT_EQ(again.out,
              "published version 1.2.4: 2 files, 9 bytes; 0 blobs written (0 bytes), 2 reused; serial 2, not signed\n"
              "since version 1.2.3: 0 files added, 0 changed, 0 removed; a player downloads 0 bytes\n");

    // verify reports the served version, the count of manifest entries and the count of distinct
    // blobs. It writes nothing to standard error when all is well.
    const auto verified = run_tool({"verify", out});
    EXPECT_EQ(verified.exit_code, 0) << verified.err;
    EXPECT_EQ(verified.out, "verified version 1.2.4: 2 entries, 2 blobs\n");
    EXPECT_TRUE(verified.err.empty());
}

TEST(Cli, RefusalsGoToStandardErrorOneLinePerFile) {
    TempDir dir;
    write_file(dir / "game/bin64/vesk.bin", "client");
    write_file(dir / "game/Data/aux.dat", "x");
    write_file(dir / "game/tab\there", "x");
    // vesk.bin is acceptable. aux.dat is a reserved device name, judged by path segment, and the
    // tab is a control character. Both are reported before the run stops, each on its own line,
    // followed by one count line.
    const auto r = run_tool({"build", "--version", "1", (dir / "game").string(), (dir / "out").string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.out.empty());
    // The tab is printed escaped as \x09, so a control character in a path cannot split a refusal
    // across lines.
    EXPECT_EQ(r.err,
              "hollowmere-publish: refused: Data/aux.dat: reserved-name: a segment is a reserved Windows device name\n"
              "hollowmere-publish: refused: tab\\x09here: control-char: the path contains a control character "
              "(U+0000 to U+001F)\n"
              "hollowmere-publish: 2 refusals; nothing was written\n");
    // A refused build stops before the output folder is created, which bears out 'nothing was
    // written'.
    EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST(Cli, OutputInsideTheGameFolderIsRefused) {
    TempDir dir;
    write_file(dir / "game/a", "a");
    // An output folder under the game folder is refused with exit 1 (input refused, not usage),
    // and game/www is never created.
    const auto r = run_tool({"build", "--version", "1", (dir / "game").string(), (dir / "game/www").string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("out-inside-game"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "game/www"));
}

// Permission bits do not stop root, so a root test run drops to nobody for the tool.
TEST(Cli, UnreadableFileIsAnIoFailureAndNothingIsWritten) {
    TempDir dir;
    write_file(dir / "game/bin64/vesk.bin", "fine");
    write_file(dir / "game/Data/locked.pak", "secret");
    // perms::none strips every permission bit from the file, so opening it fails with EACCES.
    fs::permissions(dir / "game/Data/locked.pak", fs::perms::none);
    // The second argument to run_tool is set only in the two permission tests. The expected text
    // is the full path followed by the system's 'Permission denied'.
    const auto r = run_tool({"build", "--version", "1", (dir / "game").string(), (dir / "out").string()}, true);
    // Exit 3 marks an I/O failure. It is kept apart from exit 1, which means content was refused
    // by the rules.
    EXPECT_EQ(r.exit_code, 3) << r.err;
    EXPECT_NE(r.err.find("hollowmere-publish: error: cannot open " + (dir / "game/Data/locked.pak").string() +
                         ": Permission denied"),
              std::string::npos)
        << r.err;
    // vesk.bin was readable, yet no store appears. One unreadable file fails the whole publication
    // without leaving a partial one behind.
    EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST(Cli, UnreadableFolderIsAnIoFailure) {
    TempDir dir;
    write_file(dir / "game/Data/x.pak", "x");
    // Here the folder loses its permissions, so it cannot be listed. The error names the folder,
    // not any file inside it.
    fs::permissions(dir / "game/Data", fs::perms::none);
    const auto r = run_tool({"build", "--version", "1", (dir / "game").string(), (dir / "out").string()}, true);
    EXPECT_EQ(r.exit_code, 3) << r.err;
    EXPECT_NE(r.err.find((dir / "game/Data").string() + ": Permission denied"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST(Cli, VerifyFailureExitsWithFour) {
    TempDir dir;
    write_file(dir / "game/bin64/vesk.bin", "content");
    const std::string out = (dir / "out").string();
    // ASSERT rather than EXPECT, because without a built store the rest of the test has nothing to
    // check.
    ASSERT_EQ(run_tool({"build", "--version", "1", (dir / "game").string(), out}).exit_code, 0);
    // The blob keeps its name but its content becomes 'CONTENT', so its SHA-256 no longer matches
    // the name.
    write_file(dir / "out/launcher/files" / (sha256_hex("content") + ".bin"), "CONTENT");
    // --prune is given, but a failing verify prints no prune summary. Standard output stays empty,
    // and only the problem and the failure count reach standard error.
    const auto r = run_tool({"verify", "--prune", out});
    EXPECT_EQ(r.exit_code, 4);
    EXPECT_TRUE(r.out.empty());
    // The problem names the blob relative to launcher/ and the manifest entry that refers to it,
    // so an operator can trace it back to a game file.
    EXPECT_EQ(r.err,
              "hollowmere-publish: verify: files/" + sha256_hex("content") +
                  ".bin: wrong SHA-256 (named by bin64/vesk.bin)\nhollowmere-publish: verify failed: 1 problem\n");
    // A store folder that does not exist counts as a verify failure (4), not an I/O failure (3).
    EXPECT_EQ(run_tool({"verify", (dir / "missing").string()}).exit_code, 4);
}

TEST(Cli, PrunePrintsOneSummaryLine) {
    TempDir dir;
    write_file(dir / "game/bin64/vesk.bin", "one");
    const std::string game = (dir / "game").string(), out = (dir / "out").string();
    ASSERT_EQ(run_tool({"build", "--version", "1", game, out}).exit_code, 0);
    write_file(dir / "game/bin64/vesk.bin", "two");
    ASSERT_EQ(run_tool({"build", "--version", "2", game, out}).exit_code, 0);
    // Without --keep, both kept manifests survive. Version 1's blob is still named by its
    // manifest, so every count in the summary is zero.
    const auto kept = run_tool({"verify", "--prune", out});
    EXPECT_EQ(kept.exit_code, 0) << kept.err;
    EXPECT_EQ(kept.out,
              "verified version 2: 1 entry, 1 blob; pruned 0 blobs, 0 kept manifests, 0 temporary files (0 bytes)\n");
    // --keep 0 removes the earlier kept manifest and the 'one' blob that only it named. The byte
    // count includes that manifest, whose size the test does not fix, so the line is matched by a
    // pattern.
    const auto r = run_tool({"verify", "--prune", "--keep", "0", out});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.out, ::testing::MatchesRegex("verified version 2: 1 entry, 1 blob; pruned 1 blob, 1 kept manifest, 0 "
                                               "temporary files \\([0-9]+ bytes\\)\n"));
    EXPECT_FALSE(fs::exists(dir / "out/launcher/files" / (sha256_hex("one") + ".bin")));
    // The served release keeps its own copy: rollback still knows what is current.
    const auto listed = run_tool({"rollback", "--list", out});
    // A line is '* ' for the served release, then the kept name, two spaces and the version. Only
    // the s2-2 manifest is left.
    EXPECT_THAT(listed.out, ::testing::MatchesRegex("\\* [0-9]{8}T[0-9]{6}\\.[0-9]{3}Z-s2-2\\.json  2\n"));
}

TEST(Cli, RollbackListsAndPutsBackTheEarlierVersion) {
    TempDir dir;
    write_file(dir / "game/bin64/vesk.bin", "one");
    const std::string game = (dir / "game").string(), out = (dir / "out").string();
    ASSERT_EQ(run_tool({"build", "--version", "1", game, out}).exit_code, 0);
    write_file(dir / "game/bin64/vesk.bin", "two");
    ASSERT_EQ(run_tool({"build", "--version", "2", game, out}).exit_code, 0);

    const auto listed = run_tool({"rollback", "--list", out});
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    // A kept manifest name is a UTC timestamp with milliseconds, then -s and the serial, then -
    // and the version, then .json.
    const std::string line = "[0-9]{8}T[0-9]{6}\\.[0-9]{3}Z-";
    // Two leading spaces mark a kept manifest that is not served and '* ' marks the served one.
    // Oldest comes first in this listing.
    EXPECT_THAT(listed.out, ::testing::MatchesRegex("  " + line + "s1-1\\.json  1\n\\* " + line + "s2-2\\.json  2\n"));

    // Without --to, rollback puts back the release before the served one. It publishes it under a
    // new serial, 3, rather than reusing serial 1.
    const auto back = run_tool({"rollback", out});
    EXPECT_EQ(back.exit_code, 0) << back.err;
    EXPECT_THAT(back.out, ::testing::MatchesRegex("rolled back to version 1 \\(launcher/manifests/" + line +
                                                  "s1-1\\.json\\): 1 entry, 1 blob; serial 3, not signed\n"));
    // After the rollback, verify sees version 1 served, with its single entry and blob.
    EXPECT_EQ(run_tool({"verify", out}).out, "verified version 1: 1 entry, 1 blob\n");

    // With version 1 served, a second plain rollback is refused with exit 4, and the served
    // manifest is left as it was.
    const auto none = run_tool({"rollback", out});
    EXPECT_EQ(none.exit_code, 4);
    EXPECT_NE(none.err.find("rollback refused: 1 problem; the manifest was not changed"), std::string::npos)
        << none.err;
    // A --to name that matches no kept manifest is a bad argument, exit 2.
    EXPECT_EQ(run_tool({"rollback", "--to", "nothing.json", out}).exit_code, 2);
}

// The web server reads the store as another user: whatever the operator's
// umask, every file the tool writes is readable by all and every folder it
// makes can be entered by all.
TEST(Cli, BuildUnderAPrivateUmaskStillServesEveryPlayer) {
    TempDir dir;
    write_file(dir / "game/bin64/vesk.bin", "client");
    write_file(dir / "game/data/a.pak", "pak");
    const std::string game = (dir / "game").string(), out = (dir / "srv/www").string();
    // The umask is per process and is inherited by the child the tool runs in. Under 077, new
    // files would come out 0600 and folders 0700 unless the tool sets their modes itself.
    const mode_t before = ::umask(077);
    const auto first = run_tool({"build", "--version", "1", game, out});
    // A blob and a folder left private by an earlier tool are mended when reused.
    fs::permissions(dir / "srv/www/launcher/files" / (sha256_hex("pak") + ".bin"), static_cast<fs::perms>(0600));
    fs::permissions(dir / "srv/www/launcher", static_cast<fs::perms>(0700));
    write_file(dir / "game/bin64/vesk.bin", "client 2");
    // The umask is put back right after this run and before any ASSERT. A failing ASSERT returns
    // from the test and would otherwise leave 077 for later tests in the process.
    const auto second = run_tool({"build", "--version", "2", game, out});
    ::umask(before);
    ASSERT_EQ(first.exit_code, 0) << first.err;
    ASSERT_EQ(second.exit_code, 0) << second.err;
    // srv is created by the tool as the parent of OUT_DIR, so it too must end up 0755.
    for (const char* folder :
         {"srv", "srv/www", "srv/www/launcher", "srv/www/launcher/files", "srv/www/launcher/manifests"})
        EXPECT_EQ(fs::status(dir / folder).permissions(), static_cast<fs::perms>(0755)) << folder;
    std::vector<fs::path> files = {dir / "srv/www/launcher/manifest.json"};
    for (const auto& sub : {"srv/www/launcher/files", "srv/www/launcher/manifests"})
        for (const auto& name : test::list_names(dir / sub)) files.push_back(dir / sub / name);
    // The six files are manifest.json, three blobs ('client', 'pak', 'client 2') and two kept
    // manifests. Any other count means the listing missed or gained a file.
    ASSERT_EQ(files.size(), 6u);
    for (const auto& f : files) EXPECT_EQ(fs::status(f).permissions(), static_cast<fs::perms>(0644)) << f;
    // verify --web-user nobody checks the same modes from the web server's side and must find no
    // problem.
    const auto r = run_tool({"verify", "--web-user", "nobody", out});
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

// A second run learns that the store is busy before it reads a byte of the
// game folder; --wait makes it queue instead.
TEST(Cli, TheStoreLockIsTakenFirstAndWaitQueues) {
    TempDir dir;
    write_file(dir / "game/bin64/vesk.bin", "client");
    const std::string game = (dir / "game").string(), out = (dir / "out").string();
    ASSERT_EQ(run_tool({"build", "--version", "1", game, out}).exit_code, 0);
    // A colon in a name is refused when the folder is scanned. A busy run that read the game
    // folder would exit 1 on it, so exit 3 below shows the lock is checked first.
    write_file(dir / "game/bad:name", "refused, if it were read");

    // This test process holds the lock itself through a Store, so the holder named in the messages
    // is this process's pid.
    Store other;
    // Both calls must yield false for the test to go on, since the lock has to be held before the
    // second run starts.
    ASSERT_FALSE(other.open(dir / "out", false));
    ASSERT_FALSE(other.lock());
    const auto busy = run_tool({"build", "--version", "2", game, out});
    EXPECT_EQ(busy.exit_code, 3) << busy.err;
    // Both say who holds the lock: here this test's own process.
    const std::string holder = "pid " + std::to_string(::getpid()) + ": ";
    const std::string lock_file = (dir / "out/.hm-publish.lock").string();
    EXPECT_NE(busy.err.find("another run is changing this store (" + holder), std::string::npos) << busy.err;
    // The busy message names the holder, points at --wait and gives the lock file's path,
    // .hm-publish.lock inside OUT_DIR.
    EXPECT_NE(busy.err.find("; --wait queues behind it); lock held on " + lock_file), std::string::npos) << busy.err;

    // The bad name is removed so the queued build has nothing to refuse once it gets the lock.
    fs::remove(dir / "game/bad:name");
    // After 400 ms the thread replaces the Store with a fresh one. The test relies on that to let
    // the held lock go while the queued build is already waiting.
    std::thread release([&other] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        other = Store();
    });
    // This run starts while the lock is still held. run_tool returns only when the tool exits,
    // which can only happen after the thread has let the lock go.
    const auto queued = run_tool({"build", "--wait", "--version", "2", game, out});
    // The thread is joined before other is read or leaves scope, since the thread captures it by
    // reference.
    release.join();
    EXPECT_EQ(queued.exit_code, 0) << queued.err;
    // The waiting line comes first on standard error and names the same lock file and holder as
    // the busy message.
    EXPECT_THAT(queued.err, ::testing::StartsWith("hollowmere-publish: waiting for the run that holds " + lock_file +
                                                  " to finish (" + holder))
        << queued.err;
    EXPECT_THAT(queued.err, ::testing::HasSubstr("; --wait)\n")) << queued.err;
    // With the lock free, rollback and verify --prune also accept --wait and exit 0.
    for (const auto& args : {std::vector<std::string>{"rollback", "--wait", out},
                             std::vector<std::string>{"verify", "--prune", "--wait", out}})
        EXPECT_EQ(run_tool(args).exit_code, 0) << args[0];
}

// Interrupted runs leave temporary files: verify says so (without failing, a
// running build has some too), and the next run that holds the lock removes them.
TEST(Cli, LeftoverTemporaryFilesAreReportedAndRemovedByTheNextRun) {
    TempDir dir;
    write_file(dir / "game/bin64/vesk.bin", "client");
    const std::string game = (dir / "game").string(), out = (dir / "out").string();
    ASSERT_EQ(run_tool({"build", "--version", "1", game, out}).exit_code, 0);
    // There is one leftover in each folder the tool writes to, each named .hm-publish-*.tmp.
    const std::vector<fs::path> leftovers = {dir / "out/launcher/files/.hm-publish-0123456789abcdef.tmp",
                                             dir / "out/launcher/.hm-publish-fedcba9876543210.tmp",
                                             dir / "out/launcher/manifests/.hm-publish-00000000aaaaaaaa.tmp"};
    // Both a build and a rollback must clear the leftovers, so each pass writes them again first.
    for (const auto& cmd : {std::vector<std::string>{"build", "--version", "2", game, out},
                            std::vector<std::string>{"rollback", "--to", "2", out}}) {
        // 1500 bytes each, and 3 × 1500 = 4500 bytes is shown as 4.5 KB, so sizes are counted in
        // thousands, not in 1024s.
        for (const auto& f : leftovers) write_file(f, std::string(1500, 'x'));
        // verify only warns: it exits 0 and leaves the files in place.
        const auto verified = run_tool({"verify", out});
        EXPECT_EQ(verified.exit_code, 0) << verified.err;
        EXPECT_NE(verified.err.find("hollowmere-publish: warning: 3 temporary files (4.5 KB) of an interrupted or "
                                    "running publication"),
                  std::string::npos)
            << verified.err;
        const auto r = run_tool(cmd);
        EXPECT_EQ(r.exit_code, 0) << cmd[0] << r.err;
        for (const auto& f : leftovers) EXPECT_FALSE(fs::exists(f)) << cmd[0] << " " << f;
        // Once the leftovers are cleared, verify prints nothing on standard error.
        EXPECT_EQ(run_tool({"verify", out}).err, "") << cmd[0];
    }
}

// build tells what players will get: files added, changed and removed since
// the release served, and what a player who has it downloads; --dry-run says
// the same and writes nothing.
TEST(Cli, BuildSaysWhatChangedAndADryRunWritesNothing) {
    TempDir dir;
    write_file(dir / "game/bin64/vesk.bin", "client");
    // Version 1 has 1,500,000 bytes of 'a' here. Version 2 below changes this file to 2,000,000
    // bytes of 'A'.
    write_file(dir / "game/data/a.pak", std::string(1500000, 'a'));
    write_file(dir / "game/data/b.pak", "b");
    const std::string game = (dir / "game").string(), out = (dir / "out").string();
    ASSERT_EQ(run_tool({"build", "--version", "1", game, out}).exit_code, 0);
    write_file(dir / "game/data/a.pak", std::string(2000000, 'A'));
    write_file(dir / "game/data/copy.pak", std::string(2000000, 'A'));  // the same content: downloaded once
    write_file(dir / "game/data/c.pak", std::string(500000, 'c'));
    fs::remove(dir / "game/data/b.pak");
    const std::string manifest_before = read_file(dir / "out/launcher/manifest.json");
    const auto blobs_before = test::list_names(dir / "out/launcher/files");
    const auto kept_before = test::list_names(dir / "out/launcher/manifests");

    // Version 2 holds 4 files: 6 + 2,000,000 + 2,000,000 + 500,000 = 4,500,006 bytes, shown as 4.5
    // MB. The blobs to write are the 'A' content, once for both copies, and c.pak: 2,500,000
    // bytes, while the client blob is present. Against version 1, copy.pak and c.pak are added,
    // a.pak changed and b.pak removed.
    const auto dry = run_tool({"build", "--dry-run", "--version", "2", game, out});
    EXPECT_EQ(dry.exit_code, 0) << dry.err;
    EXPECT_EQ(dry.out,
              "would publish version 2: 4 files, 4.5 MB; 2 blobs to write (2.5 MB), 1 present; serial 2, not signed\n"
              "since version 1: 2 files added, 1 changed, 1 removed; a player downloads 2.5 MB\n"
              "dry run: nothing was written\n");
    // A dry run leaves the served manifest unchanged byte for byte, and neither the blob folder
    // nor the kept manifests gain a name.
    EXPECT_EQ(read_file(dir / "out/launcher/manifest.json"), manifest_before);
    EXPECT_EQ(test::list_names(dir / "out/launcher/files"), blobs_before);
    EXPECT_EQ(test::list_names(dir / "out/launcher/manifests"), kept_before);

    // The real build prints the same figures, with 'written' and 'reused' in place of 'to write'
    // and 'present'.
    const auto built = run_tool({"build", "--version", "2", game, out});
    EXPECT_EQ(built.exit_code, 0) << built.err;
    EXPECT_EQ(built.out,
              "published version 2: 4 files, 4.5 MB; 2 blobs written (2.5 MB), 1 reused; serial 2, not signed\n"
              "since version 1: 2 files added, 1 changed, 1 removed; a player downloads 2.5 MB\n");

    // The same as one JSON document.
    const auto again = run_tool({"build", "--json", "--version", "3", game, out});
    // Version 3 changes nothing, so all 3 blobs are reused and the changes are all zero. The text
    // lines are replaced by one JSON document on standard output, with nothing on standard error.
    ASSERT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(again.err, "");
    const auto doc = nlohmann::json::parse(again.out);
    EXPECT_EQ(doc["command"], "build");
    EXPECT_EQ(doc["exit_code"], 0);
    EXPECT_EQ(doc["dry_run"], false);
    EXPECT_EQ(doc["version"], "3");
    EXPECT_EQ(doc["files"], 4);
    // bytes is the exact count, 4,500,006, that the text rounds to 4.5 MB.
    EXPECT_EQ(doc["bytes"], 4500006);
    EXPECT_EQ(doc["blobs_written"], 0);
    EXPECT_EQ(doc["blobs_reused"], 3);
    EXPECT_TRUE(doc["kept_as"].is_string());
    EXPECT_EQ(doc["changes"],
              nlohmann::json::parse(R"({"since_version":"2","added":0,"changed":0,"removed":0,"download_bytes":0})"));
    // Keys with nothing to say are still present: refusals is an empty array and error is null, so
    // a script can read them without first checking they exist.
    EXPECT_EQ(doc["refusals"], nlohmann::json::array());
    EXPECT_TRUE(doc["error"].is_null());

    // bad:name makes the next build refuse. The JSON then lists the refusal by path and rule and
    // gives null changes, since no comparison was made.
    write_file(dir / "game/bad:name", "x");
    const auto refused = run_tool({"build", "--json", "--version", "4", game, out});
    EXPECT_EQ(refused.exit_code, 1);
    const auto refusal = nlohmann::json::parse(refused.out);
    EXPECT_EQ(refusal["exit_code"], 1);
    ASSERT_EQ(refusal["refusals"].size(), 1u);
    EXPECT_EQ(refusal["refusals"][0]["path"], "bad:name");
    EXPECT_EQ(refusal["refusals"][0]["rule"], "colon");
    EXPECT_TRUE(refusal["changes"].is_null());
}

// What the JSON says when a folder is refused, no store is there, or
// temporaries are left: the same as the text.
TEST(Cli, JsonNamesWhatTheTextNames) {
    TempDir dir;
    write_file(dir / "game/bin64/vesk.bin", "client");
    const std::string game = (dir / "game").string(), out = (dir / "out").string();
    struct Refused {
        std::string game, out, rule, path;
    };
    // These are refusals of the folders themselves: a game folder that does not exist, an output
    // folder inside the game folder, and an output path that is an existing file.
    for (const auto& c : std::vector<Refused>{{(dir / "nothing").string(), out, "game-dir", (dir / "nothing").string()},
                                              {game, game + "/store", "out-inside-game", game + "/store"},
                                              {game, (dir / "game/bin64/vesk.bin").string(), "out-dir",
                                               (dir / "game/bin64/vesk.bin").string()}}) {
        const auto r = run_tool({"build", "--json", "--version", "1", c.game, c.out});
        EXPECT_EQ(r.exit_code, 1) << c.rule << r.err;
        const auto doc = nlohmann::json::parse(r.out);
        ASSERT_EQ(doc["refusals"].size(), 1u) << c.rule;
        EXPECT_EQ(doc["refusals"][0]["rule"], c.rule);
        EXPECT_EQ(doc["refusals"][0]["path"], c.path) << c.rule;
        // The same arguments without --json must print the same path and rule at the start of the
        // text refusal line.
        const auto text = run_tool({"build", "--version", "1", c.game, c.out});
        EXPECT_THAT(text.err, ::testing::StartsWith("hollowmere-publish: refused: " + c.path + ": " + c.rule + ": "));
    }

    // verify on a store that was never built reports exit 4 in the JSON too, with version null
    // because nothing is served.
    const auto none = nlohmann::json::parse(run_tool({"verify", "--json", out}).out);
    EXPECT_EQ(none["exit_code"], 4);
    EXPECT_TRUE(none["version"].is_null()) << none.dump();

    ASSERT_EQ(run_tool({"build", "--version", "1", game, out}).exit_code, 0);
    // One leftover temporary makes verify warn, and the JSON warning string must equal the text
    // after 'warning: '.
    write_file(dir / "out/launcher/files/.hm-publish-0123456789abcdef.tmp", "left");
    const auto text = run_tool({"verify", out});
    const auto doc = nlohmann::json::parse(run_tool({"verify", "--json", out}).out);
    EXPECT_EQ(doc["version"], "1");
    EXPECT_EQ(doc["temporaries"]["count"], 1);
    ASSERT_EQ(doc["warnings"].size(), 1u) << doc.dump();
    EXPECT_EQ(text.err, "hollowmere-publish: warning: " + doc["warnings"][0].get<std::string>() + "\n");
}

// verify, verify --prune (also as a dry run) and rollback --list as JSON.
TEST(Cli, VerifyPruneAndListAsJsonAndAPruneDryRun) {
    TempDir dir;
    const std::string game = (dir / "game").string(), out = (dir / "out").string();
    // Two builds with different client content, so version 1's blob is named only by version 1's
    // kept manifest.
    for (const char* v : {"1", "2"}) {
        write_file(dir / "game/bin64/vesk.bin", std::string("client ") + v);
        ASSERT_EQ(run_tool({"build", "--version", v, game, out}).exit_code, 0);
    }
    const fs::path old_blob = dir / "out/launcher/files" / (sha256_hex("client 1") + ".bin");

    // A dry-run prune lists each path it would remove, relative to OUT_DIR, and removes none. The
    // blob and both kept manifests are still there afterwards.
    const auto dry = run_tool({"verify", "--prune", "--keep", "0", "--dry-run", out});
    EXPECT_EQ(dry.exit_code, 0) << dry.err;
    EXPECT_THAT(dry.out, ::testing::MatchesRegex(
                             "verified version 2: 1 entry, 1 blob; would prune 1 blob, 1 kept manifest, 0 temporary "
                             "files \\([0-9]+ bytes\\)\n"
                             "  would remove launcher/manifests/[^\n]+-1\\.json\n"
                             "  would remove launcher/files/" +
                             sha256_hex("client 1") +
                             "\\.bin\n"
                             "dry run: nothing was removed\n"));
    EXPECT_TRUE(fs::exists(old_blob));
    EXPECT_EQ(test::list_names(dir / "out/launcher/manifests").size(), 2u);

    // The JSON names blobs relative to launcher/, without the launcher/ prefix that the text
    // shows.
    const auto dry_json =
        nlohmann::json::parse(run_tool({"verify", "--prune", "--keep", "0", "--dry-run", "--json", out}).out);
    EXPECT_EQ(dry_json["prune"]["dry_run"], true);
    EXPECT_EQ(dry_json["prune"]["blobs"], nlohmann::json::array({"files/" + sha256_hex("client 1") + ".bin"}));
    EXPECT_EQ(dry_json["prune"]["manifests"].size(), 1u);
    EXPECT_TRUE(fs::exists(old_blob));

    // The real prune reports the same single blob and deletes it.
    const auto pruned = nlohmann::json::parse(run_tool({"verify", "--prune", "--keep", "0", "--json", out}).out);
    EXPECT_EQ(pruned["command"], "verify");
    EXPECT_EQ(pruned["exit_code"], 0);
    EXPECT_EQ(pruned["version"], "2");
    EXPECT_EQ(pruned["entries"], 1);
    EXPECT_EQ(pruned["problems"]["total"], 0);
    EXPECT_EQ(pruned["prune"]["dry_run"], false);
    EXPECT_EQ(pruned["prune"]["blobs"].size(), 1u);
    EXPECT_FALSE(fs::exists(old_blob));

    // Only version 2's manifest is still kept, and it is flagged as the served one.
    const auto listed = nlohmann::json::parse(run_tool({"rollback", "--list", "--json", out}).out);
    EXPECT_EQ(listed["command"], "rollback");
    ASSERT_EQ(listed["kept"].size(), 1u);
    EXPECT_EQ(listed["kept"][0]["version"], "2");
    EXPECT_EQ(listed["kept"][0]["current"], true);

    // Deleting the served blob gives one 'missing' problem, grouped by cause, with examples whose
    // detail names the entry. prune is null because --prune was not given.
    fs::remove(dir / "out/launcher/files" / (sha256_hex("client 2") + ".bin"));
    const auto broken = run_tool({"verify", "--json", out});
    EXPECT_EQ(broken.exit_code, 4);
    const auto doc = nlohmann::json::parse(broken.out);
    EXPECT_EQ(doc["exit_code"], 4);
    EXPECT_EQ(doc["problems"]["total"], 1);
    EXPECT_EQ(doc["problems"]["groups"][0]["cause"], "missing");
    EXPECT_EQ(doc["problems"]["groups"][0]["examples"][0]["detail"], "(named by bin64/vesk.bin)");
    EXPECT_TRUE(doc["prune"].is_null());
}

// --to names what to put back: a kept manifest's name or a version. Anything
// else is a bad argument (2), apart from a sound store refusing (4).
TEST(Cli, RollbackToTakesANameOrAVersion) {
    TempDir dir;
    const std::string game = (dir / "game").string(), out = (dir / "out").string();
    for (const char* v : {"1", "2", "3"}) {
        write_file(dir / "game/bin64/vesk.bin", std::string("client ") + v);
        ASSERT_EQ(run_tool({"build", "--version", v, game, out}).exit_code, 0);
    }
    // The expected names assume kept[0], kept[1] and kept[2] are versions 1, 2 and 3. That holds
    // when list_names returns names in order, with timestamps rising from build to build.
    const std::vector<std::string> kept = test::list_names(dir / "out/launcher/manifests");
    ASSERT_EQ(kept.size(), 3u);
    struct Step {
        std::string to;
        int exit_code;
        std::string expected;  // a regular expression for standard output, or a part of standard error
    };
    // Three builds took serials 1 to 3, so the three good steps take 4, 5 and 6. 'back' or
    // 'forward' is judged against the release served at that moment. The last three steps are
    // refused with 2: a path in two forms, and a version nothing holds.
    const std::vector<Step> steps = {
        // Each goes live under the next serial.
        {kept[0], 0, "rolled back to version 1 \\(launcher/manifests/" + kept[0] + "\\): 1 entry, 1 blob; serial 4, not signed\n"},
        {"3", 0, "rolled forward to version 3 \\(launcher/manifests/" + kept[2] + "\\): 1 entry, 1 blob; serial 5, not signed\n"},
        {"2", 0, "rolled back to version 2 \\(launcher/manifests/" + kept[1] + "\\): 1 entry, 1 blob; serial 6, not signed\n"},
        {"launcher/manifests/" + kept[0], 2, "--to takes a kept manifest's name or a version, not a path"},
        {(dir / "out/launcher/manifests" / kept[0]).string(), 2, "not a path"},
        {"9", 2, "no kept manifest is named '9' or holds version '9' (see rollback --list)"},
    };
    for (const auto& step : steps) {
        const auto r = run_tool({"rollback", "--to", step.to, out});
        EXPECT_EQ(r.exit_code, step.exit_code) << step.to << "\n" << r.err;
        if (step.exit_code == 0)
            EXPECT_THAT(r.out, ::testing::MatchesRegex(step.expected)) << step.to;
        else
            EXPECT_NE(r.err.find(step.expected), std::string::npos) << step.to << "\n" << r.err;
    }
    // Any version build takes can be named back, one with a '/' too.
    write_file(dir / "game/bin64/vesk.bin", "client hotfix");
    // A '/' inside a version does not make --to read it as a path, unlike the launcher/manifests/
    // form refused above.
    ASSERT_EQ(run_tool({"build", "--version", "2.0/hotfix", game, out}).exit_code, 0);
    ASSERT_EQ(run_tool({"rollback", "--to", "3", out}).exit_code, 0);
    const auto hotfix = run_tool({"rollback", "--to", "2.0/hotfix", out});
    EXPECT_EQ(hotfix.exit_code, 0) << hotfix.err;
    EXPECT_THAT(hotfix.out, ::testing::StartsWith("rolled forward to version 2.0/hotfix "));
    // A damaged version is refused with 4, whichever way it is named.
    fs::remove(dir / "out/launcher/files" / (sha256_hex("client 1") + ".bin"));
    // Version 1's blob is gone, so its manifest cannot be served. It is refused with 4 whether
    // named by version or by kept name.
    EXPECT_EQ(run_tool({"rollback", "--to", "1", out}).exit_code, 4);
    EXPECT_EQ(run_tool({"rollback", "--to", kept[0], out}).exit_code, 4);
}

// nginx reads the store as its worker user: a store that user cannot read
// fails every player with 403 although every byte is right.
TEST(Cli, VerifyReportsFilesTheWebServerUserCannotRead) {
    TempDir dir;
    write_file(dir / "game/bin64/vesk.bin", "client");
    const std::string out = (dir / "out").string();
    ASSERT_EQ(run_tool({"build", "--version", "1", (dir / "game").string(), out}).exit_code, 0);
    const fs::path blob = dir / "out/launcher/files" / (sha256_hex("client") + ".bin");
    // The blob becomes 0600 and launcher 0700, so other users, nobody among them, can neither read
    // the blob nor enter the folder.
    fs::permissions(blob, fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(dir / "out/launcher", fs::perms::owner_all);

    const auto r = run_tool({"verify", "--web-user", "nobody", out});
    EXPECT_EQ(r.exit_code, 4);
    // Each problem gives the path, the user and the mode in octal. One chmod line for the whole
    // store follows, then the count of 2.
    EXPECT_EQ(r.err, "hollowmere-publish: verify: " + (dir / "out/launcher").string() +
                         ": the web server's user nobody cannot enter it (mode 0700)\n"
                         "hollowmere-publish: verify: " +
                         blob.string() +
                         ": the web server's user nobody cannot read it (mode 0600)\n"
                         "hollowmere-publish: fix: chmod -R a+rX " +
                         out +
                         " (and a+x on each folder above it that is listed)\n"
                         "hollowmere-publish: verify failed: 2 problems\n");
    // The owner itself may read it.
    EXPECT_EQ(run_tool({"verify", "--web-user", "root", out}).exit_code, 0);
    // Adding only execute for others on launcher and read for others on the blob is enough for
    // nobody; no group bits are needed.
    fs::permissions(dir / "out/launcher", fs::perms::owner_all | fs::perms::others_exec);
    fs::permissions(blob, fs::perms::others_read, fs::perm_options::add);
    EXPECT_EQ(run_tool({"verify", "--web-user", "nobody", out}).exit_code, 0);
}

// One wrong setting on many files is one line, not one per file.
TEST(Cli, VerifyTellsOneCauseInOneLine) {
    TempDir dir;
    // Six data files with distinct content plus the client give 7 blobs.
    for (int i = 1; i <= 6; ++i)
        write_file(dir / "game/data" / ("f" + std::to_string(i)), "content " + std::to_string(i));
    write_file(dir / "game/bin64/vesk.bin", "client");
    const std::string out = (dir / "out").string();
    ASSERT_EQ(run_tool({"build", "--version", "1", (dir / "game").string(), out}).exit_code, 0);
    for (const auto& name : test::list_names(dir / "out/launcher/files"))
        fs::permissions(dir / "out/launcher/files" / name, static_cast<fs::perms>(0600));
    const auto r = run_tool({"verify", "--web-user", "nobody", out});
    EXPECT_EQ(r.exit_code, 4);
    // The 7 unreadable blobs fold into one line that carries the mode. Its three examples plus '4
    // more' add up to 7.
    EXPECT_THAT(r.err, ::testing::MatchesRegex(
                           "hollowmere-publish: verify: the web server's user nobody cannot read it \\(mode 0600\\): 7 "
                           "files, e\\.g\\. [^,]+\\.bin, [^,]+\\.bin, [^,]+\\.bin and 4 more\n"
                           "hollowmere-publish: fix: [^\n]*\n"
                           "hollowmere-publish: verify failed: 7 problems\n"));
    // Replacing the blob folder with an empty one leaves every entry's blob missing: 7 problems
    // with one cause.
    fs::remove_all(dir / "out/launcher/files");
    fs::create_directory(dir / "out/launcher/files");
    // A --max-problems of 0 still fails with 4 and still prints the grouped line with its count.
    const auto capped = run_tool({"verify", "--max-problems", "0", out});
    EXPECT_EQ(capped.exit_code, 4);
    EXPECT_NE(capped.err.find(": missing: 7 files, e.g. files/"), std::string::npos) << capped.err;
}

TEST(Cli, VerifyUrlTakesOnlyAnHttpsHostAndPort) {
    // Each URL breaks one rule: plain http, no host, a path, port 0, port 65536 (above 65535), a
    // user part, or no scheme at all.
    for (const std::string url :
         {"http://patch.example.net", "https://", "https://patch.example.net/launcher", "https://patch.example.net:0",
          "https://patch.example.net:65536", "https://user@patch.example.net", "patch.example.net"}) {
        // As the first host, and as a mirror after a good one.
        for (const auto& args : std::vector<std::vector<std::string>>{
                 {"verify", "--url", url}, {"verify", "--url", "https://localhost:1", "--url", url}}) {
            const auto r = run_tool(args);
            EXPECT_EQ(r.exit_code, 2) << url;
            EXPECT_NE(r.err.find("--url takes https://HOST or https://HOST:PORT"), std::string::npos) << url << r.err;
        }
    }
    // The same host twice, however it is written, would check it twice.
    const auto twice = run_tool({"verify", "--url", "https://localhost:1", "--url", "HTTPS://localhost:1/"});
    EXPECT_EQ(twice.exit_code, 2);
    EXPECT_NE(twice.err.find("--url https://localhost:1 is given twice"), std::string::npos) << twice.err;
    // --prune combined with --url, and --cacert given without --url, are usage errors too.
    EXPECT_EQ(run_tool({"verify", "--url", "https://localhost:1", "--prune"}).exit_code, 2);
    EXPECT_EQ(run_tool({"verify", "--cacert", "ca.pem", "out"}).exit_code, 2);
}

}  // namespace
}  // namespace hm
