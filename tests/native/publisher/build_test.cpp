/*
 * Runs build_release end to end on temporary game folders built with write_file, then checks the
 * exit code, the refusals and the output store. Accepted builds are checked by reading
 * launcher/manifest.json back with read_manifest and comparing each entry with sha256_hex of the
 * game file and with its blob under launcher/files. Refused builds must leave the output folder
 * absent. Some tests call scan_game_dir directly on an open directory descriptor to check limits
 * without building. One test reads the launcher script named by HM_LAUNCHER_SCRIPT to check that
 * both sides share the same limits.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <functional>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

#include "manifest.hpp"
#include "path_rules.hpp"
#include "publish.hpp"
#include "signature.hpp"
#include "scan.hpp"
#include "sha256.hpp"
#include "test_util.hpp"

namespace hm {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

// The braces fill BuildOptions in the order version, game folder, output folder, and every other
// option keeps its default.
BuildResult build(const fs::path& game, const fs::path& out, const std::string& version = "1.0") {
    BuildOptions o{version, game, out};
    return build_release(o);
}

// Renders each refusal as "[path] rule: text" on its own line, so a failed assertion shows every
// refusal at once; with no refusals it returns an empty string.
std::string refusals_text(const BuildResult& r) {
    std::string all;
    for (const auto& f : r.refusals) all += "[" + f.path + "] " + f.rule + ": " + f.text + "\n";
    return all;
}

TEST(Build, PublishesEveryFileExceptTheLaunchersOwn) {
    TempDir dir;
    const fs::path game = dir / "game";
    write_file(game / "bin64/vesk.bin", "client");
    write_file(game / "Data/Maps/A.pak", "map");
    // A name holding multi-byte UTF-8 sequences must reach the manifest byte for byte.
    write_file(game / "caf\xC3\xA9 \xF0\x9F\x98\x80 menu.txt", "utf8");
    // An empty file still gets an entry and an empty blob.
    write_file(game / "empty.dat", "");
    write_file(game / ".hollowmere-backups/20240101/bin64/vesk.bin", "old client");
    write_file(game / ".hm-download-0123456789abcdef0123456789abcdef.tmp", "partial");
    // Download temporaries are skipped in sub-folders too, unlike the backups folder, which is
    // skipped only at the root.
    write_file(game / "Data/.hm-download-ffffffffffffffffffffffffffffffff.tmp", "partial");
    write_file(game / "Data/.hollowmere-backups/kept.txt", "only the root one is the launcher's");
    // Only the exact download name pattern is skipped, so a name with a suffix after ".tmp" is
    // published.
    write_file(game / "Data/.hm-download-x.tmp.bak", "not a download file");

    const BuildResult r = build(game, dir / "out", "1.0");
    // On failure the message shows every refusal and any error text.
    ASSERT_EQ(r.exit_code, kExitOk) << refusals_text(r) << (r.error ? r.error->message() : "");

    const ManifestReading m = read_manifest(read_file(dir / "out/launcher/manifest.json"));
    ASSERT_TRUE(m.problems.empty());
    EXPECT_EQ(m.version, "1.0");
    std::vector<std::string> paths;
    for (const auto& e : m.entries) paths.push_back(e.path);
    // Entries are in byte order, not case-folded order: "Data/..." sorts first because 'D' (0x44)
    // is below 'b', 'c' and 'e', and within Data '.' (0x2E) comes before 'M'.
    const std::vector<std::string> expected = {"Data/.hm-download-x.tmp.bak",
                                               "Data/.hollowmere-backups/kept.txt",
                                               "Data/Maps/A.pak",
                                               "bin64/vesk.bin",
                                               "caf\xC3\xA9 \xF0\x9F\x98\x80 menu.txt",
                                               "empty.dat"};
    EXPECT_EQ(paths, expected);
    for (const auto& e : m.entries) {
        const std::string content = read_file(game / e.path);
        EXPECT_EQ(e.size, content.size()) << e.path;
        EXPECT_EQ(e.sha256, sha256_hex(content)) << e.path;
        // Blobs are content-addressed as the hex digest plus ".bin", so the store holds one blob
        // per distinct content.
        EXPECT_EQ(read_file(dir / "out/launcher/files" / (e.sha256 + ".bin")), content) << e.path;
    }
    // Only the game's files: nothing from the backups or the downloads.
    EXPECT_EQ(test::list_names(dir / "out/launcher/files").size(), expected.size());
}

// The launcher takes only a folder holding bin64/vesk.bin as a game folder, so
// a publication without the client could never be applied.
TEST(Build, RefusesAGameFolderWithoutTheClient) {
    // In every case the folder lacks a regular file at exactly bin64/vesk.bin.
    const std::pair<std::string, std::function<void(const fs::path&)>> missing[] = {
        {"empty folder, launcher backups only",
         [](const fs::path& g) { write_file(g / ".hollowmere-backups/1/bin64/vesk.bin", "old"); }},
        {"client is a folder", [](const fs::path& g) { write_file(g / "bin64/vesk.bin/x", "x"); }},
        {"client under another name", [](const fs::path& g) { write_file(g / "bin64/vesk.bin.old", "x"); }},
        {"client in a sub-folder", [](const fs::path& g) { write_file(g / "game/bin64/vesk.bin", "x"); }},
    };
    for (const auto& [name, make] : missing) {
        TempDir dir;
        make(dir / "game");
        const BuildResult r = build(dir / "game", dir / "out");
        EXPECT_EQ(r.exit_code, kExitRefused) << name;
        ASSERT_FALSE(r.refusals.empty()) << name;
        // The missing-client refusal is the last one reported and names the expected client path.
        EXPECT_EQ(r.refusals.back().rule, "missing-client") << name;
        EXPECT_EQ(r.refusals.back().path, "bin64/vesk.bin") << name;
        EXPECT_FALSE(fs::exists(dir / "out")) << name;
    }
    // Windows folders ignore letter case, and so does the launcher's test.
    TempDir dir;
    // Upper-case spellings of the client path are accepted.
    write_file(dir / "game/BIN64/Vesk.bin", "client");
    EXPECT_EQ(build(dir / "game", dir / "out").exit_code, kExitOk);
}

// The launcher refuses a manifest body over its limit; such a publication is
// refused before anything is written.
TEST(Build, RefusesAManifestLongerThanTheLauncherTakes) {
    TempDir dir;
    write_file(dir / "game/bin64/vesk.bin", "client");
    write_file(dir / "game/data/a.pak", "a");
    BuildOptions o{"1.0", dir / "game", dir / "out"};
    // Measured with room for the longest serial and an expiry time.
    const std::size_t length =
        render_manifest("1.0", {{"bin64/vesk.bin", 6, sha256_hex("client")}, {"data/a.pak", 1, sha256_hex("a")}},
                        ReleaseStamp{kMaxSerial, "2027-03-01T00:00:00Z"})
            .size();
    // The limit is inclusive: one byte under the measured length is refused, and exactly the
    // length passes. The length is measured with the largest serial and an expiry stamp, so the
    // build must check the worst-case size, not the size of this stamp.
    o.max_manifest_bytes = length - 1;
    const BuildResult refused = build_release(o);
    EXPECT_EQ(refused.exit_code, kExitRefused);
    ASSERT_EQ(refused.refusals.size(), 1u);
    EXPECT_EQ(refused.refusals[0].rule, "manifest-too-large");
    // The refusal text has to report the measured length followed by " bytes".
    EXPECT_NE(refused.refusals[0].text.find(std::to_string(length) + " bytes"), std::string::npos)
        << refused.refusals[0].text;
    EXPECT_FALSE(fs::exists(dir / "out"));
    o.max_manifest_bytes = length;
    EXPECT_EQ(build_release(o).exit_code, kExitOk);
}

// A manifest the publisher writes must be one the launcher reads: each limit
// is one line of the launcher's limits block holding the same number.
TEST(Build, ManifestLimitsAreTheLaunchers) {
    // Each pair maps a launcher script variable to the publisher constant that must hold the same
    // number.
    const std::pair<std::string, std::uint64_t> limits[] = {
        {"ManifestMaxBytes", kMaxManifestBytes},
        {"MaxPathLength", kMaxPathUtf16},
        {"MaxEntries", kMaxFiles},
        {"MaxFileBytes", kMaxFileSize},
    };
    for (const auto& [name, value] : limits) {
        // The script is reopened for each limit because the previous loop read it to the end.
        std::ifstream script(HM_LAUNCHER_SCRIPT);
        ASSERT_TRUE(script) << HM_LAUNCHER_SCRIPT;
        // The regex must match the whole line "$script:Name = digits", with an optional trailing
        // CR so a script saved with CRLF endings still matches.
        const std::regex line("^\\$script:" + name + " = (\\d+)\r?$");
        std::vector<std::string> found;
        for (std::string text; std::getline(script, text);)
            if (std::smatch m; std::regex_match(text, m, line)) found.push_back(m[1]);
        // Exactly one match is required, so a missing or duplicated definition fails instead of
        // passing on the first one found.
        ASSERT_EQ(found.size(), 1u) << "one $script:" << name << " line in the launcher";
        EXPECT_EQ(found[0], std::to_string(value)) << name;
    }
}

TEST(Build, ClientAloneIsAOneEntryManifest) {
    TempDir dir;
    write_file(dir / "game/bin64/vesk.bin", "client");
    fs::create_directories(dir / "game/.hollowmere-backups/1");
    const BuildResult r = build(dir / "game", dir / "out", "0");
    ASSERT_EQ(r.exit_code, kExitOk);
    // The manifest must equal render_manifest byte for byte with stamp {1, ""}. The empty backups
    // folder adds nothing, and the version "0" is accepted.
    EXPECT_EQ(read_file(dir / "out/launcher/manifest.json"),
              render_manifest("0", {{"bin64/vesk.bin", 6, sha256_hex("client")}}, ReleaseStamp{1, ""}));
    EXPECT_EQ(test::list_names(dir / "out/launcher/files").size(), 1u);
    // The fresh store must also pass verify_store.
    EXPECT_EQ(verify_store({dir / "out"}).exit_code, kExitOk);
}

// One game folder per case; each must be refused with the named file and rule,
// and nothing may be written.
struct RefusalCase {
    // Used as the generated test name, so it must be a valid identifier.
    std::string name;
    // Adds the single offending entry to a game folder that already holds the client.
    std::function<void(const fs::path& game)> make;
    // Path the one refusal must name, relative to the game folder, with '/' separators.
    std::string path;
    std::string rule;
};

std::vector<RefusalCase> refusal_cases() {
    // Builds a case that writes one file holding "x". rel is captured by value because the
    // returned lambda runs long after this call.
    auto file = [](std::string rel) { return [rel](const fs::path& g) { write_file(g / rel, "x"); }; };
    return {
        {"symlink_to_file",
         [](const fs::path& g) {
             write_file(g / "real.txt", "x");
             fs::create_symlink("real.txt", g / "link.txt");
         },
         "link.txt", "symlink"},
        {"dangling_symlink",
         [](const fs::path& g) {
             fs::create_directories(g / "Data");
             // A dangling link is still refused as a symlink rather than skipped.
             fs::create_symlink("gone", g / "Data/dangling");
         },
         "Data/dangling", "symlink"},
        {"symlink_to_folder",
         [](const fs::path& g) {
             write_file(g / "Data/x", "x");
             // A link to a folder is refused itself and is not followed into Data.
             fs::create_directory_symlink("Data", g / "Alias");
         },
         "Alias", "symlink"},
        {"reserved_name", file("Data/CON.txt"), "Data/CON.txt", "reserved-name"},
        {"reserved_folder", file("lpt1/readme"), "lpt1/readme", "reserved-name"},
        {"trailing_dot", file("notes."), "notes.", "trailing-dot"},
        {"folder_trailing_dot", file("dir./x"), "dir./x", "trailing-dot"},
        {"trailing_space", file("notes "), "notes ", "trailing-space"},
        {"colon", file("a:b"), "a:b", "colon"},
        {"backslash_in_name", file("a\\b"), "a\\b", "backslash"},
        {"question_mark", file("what?"), "what?", "windows-char"},
        {"tab_in_name", file("a\tb"), "a\tb", "control-char"},
        {"not_utf8", file("caf\xE9.txt"), "caf\xE9.txt", "invalid-utf8"},
        {"case_duplicate_files",
         [](const fs::path& g) {
             // These names collide on a case-insensitive file system, and the refusal names the
             // later one in byte order ("Data/a.pak" sorts after "Data/A.pak").
             write_file(g / "Data/A.pak", "1");
             write_file(g / "Data/a.pak", "2");
         },
         "Data/a.pak", "case-duplicate"},
        {"case_duplicate_folders",
         [](const fs::path& g) {
             write_file(g / "Maps/x", "1");
             // For colliding folders the refusal names the file under the later folder, not the
             // folder.
             write_file(g / "maps/X", "2");
         },
         "maps/X", "case-duplicate"},
        {"file_and_folder_differ_in_case",
         [](const fs::path& g) {
             // The file "data" sorts after the folder "Data" in bytes, so the file is the one
             // named.
             write_file(g / "data", "1");
             write_file(g / "Data/x", "2");
         },
         "data", "case-duplicate"},
        {"fifo",
         [](const fs::path& g) {
             fs::create_directories(g);
             // ASSERT_EQ in a void lambda returns only from the lambda, and the failure still
             // marks the test as failed.
             ASSERT_EQ(::mkfifo((g / "pipe").c_str(), 0644), 0);
         },
         "pipe", "special-file"},
        {"path_of_241_units", file(std::string(120, 'd') + "/" + std::string(120, 'f')),
         std::string(120, 'd') + "/" + std::string(120, 'f'), "too-long"},
        {"folder_too_deep_for_any_file", file(std::string(239, 'd') + "/f"), std::string(239, 'd'), "too-long"},
        {"file_above_8_gib",
         [](const fs::path& g) {
             write_file(g / "huge.bin", "");
             fs::resize_file(g / "huge.bin", kMaxFileSize + 1);  // sparse: no disk space used
         },
         "huge.bin", "too-large"},
    };
}

// gtest calls PrintTo to print a parameter in failure messages, so the case name is shown instead
// of raw bytes.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class RefusedFolder : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RefusedFolder, NamesTheFileAndTheRuleAndWritesNothing) {
    const auto& c = GetParam();
    TempDir dir;
    const fs::path game = dir / "game";
    // The client is written first so that only the case's own rule can fire.
    write_file(game / "bin64/vesk.bin", "fine");
    c.make(game);

    const BuildResult r = build(game, dir / "out");
    EXPECT_EQ(r.exit_code, kExitRefused);
    // Exactly one refusal: the case must not also trip an unrelated rule.
    ASSERT_EQ(r.refusals.size(), 1u) << refusals_text(r);
    EXPECT_EQ(r.refusals[0].path, c.path);
    EXPECT_EQ(r.refusals[0].rule, c.rule);
    EXPECT_FALSE(fs::exists(dir / "out"));
}

INSTANTIATE_TEST_SUITE_P(Rules, RefusedFolder, ::testing::ValuesIn(refusal_cases()),
                         [](const auto& info) { return info.param.name; });

// Two of the three files break rules, and both must be reported in byte order: "CON" sorts before
// "bin64" and "z", and "bin64/vesk.bin" is fine.
TEST(Build, ReportsEveryRefusalNotJustTheFirst) {
    TempDir dir;
    write_file(dir / "game/CON", "1");
    write_file(dir / "game/bin64/vesk.bin", "2");
    write_file(dir / "game/z/a.", "3");
    const BuildResult r = build(dir / "game", dir / "out");
    ASSERT_EQ(r.exit_code, kExitRefused);
    ASSERT_EQ(r.refusals.size(), 2u) << refusals_text(r);
    EXPECT_EQ(r.refusals[0].path, "CON");
    EXPECT_EQ(r.refusals[1].path, "z/a.");
}

TEST(Build, FileCountLimitIsTheLaunchers) {
    TempDir dir;
    const fs::path game = dir / "game";
    fs::create_directories(game / "d");
    write_file(game / "bin64/vesk.bin", "");
    // Starting at 1 gives kMaxFiles - 1 files, plus the client, so the count is exactly kMaxFiles.
    for (std::size_t i = 1; i < kMaxFiles; ++i) write_file(game / "d" / std::to_string(i), "");
    // The launcher's own files do not count.
    write_file(game / ".hm-download-00000000000000000000000000000000.tmp", "");
    write_file(game / ".hollowmere-backups/x/1", "");
    {
        // The block confines the descriptor to the direct scan, before any file is added and
        // before the build runs.
        Fd root(::open(game.c_str(), O_RDONLY | O_DIRECTORY));
        const ScanResult s = scan_game_dir(root.get(), game.string());
        EXPECT_TRUE(s.refusals.empty());
        EXPECT_EQ(s.files.size(), kMaxFiles);
    }
    // One more file brings the count to kMaxFiles + 1, and the refusal text must contain that
    // number.
    write_file(game / "one-more", "");
    const BuildResult r = build(game, dir / "out");
    EXPECT_EQ(r.exit_code, kExitRefused);
    ASSERT_EQ(r.refusals.size(), 1u);
    EXPECT_EQ(r.refusals[0].rule, "too-many-files");
    EXPECT_NE(r.refusals[0].text.find(std::to_string(kMaxFiles + 1)), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "out"));
}

// Pairs with the "huge.bin" case above: kMaxFileSize itself is accepted, and one byte more is
// refused. The folder has no client, so only the scan is checked.
TEST(Build, FileOfExactlyEightGibIsAccepted) {
    TempDir dir;
    write_file(dir / "game/huge.bin", "");
    fs::resize_file(dir / "game/huge.bin", kMaxFileSize);
    Fd root(::open((dir / "game").c_str(), O_RDONLY | O_DIRECTORY));
    const ScanResult s = scan_game_dir(root.get(), "game");
    EXPECT_TRUE(s.refusals.empty());
    ASSERT_EQ(s.files.size(), 1u);
    EXPECT_EQ(s.files[0].size, kMaxFileSize);
}

TEST(Build, OutputFolderMayNotLieInsideTheGameFolder) {
    TempDir dir;
    const fs::path game = dir / "game";
    write_file(game / "bin64/vesk.bin", "client");
    // The link lies outside the game folder but points into it.
    fs::create_directory_symlink(game, dir / "game-link");
    write_file(dir / "store/launcher/keep", "");
    // The output is refused as the game's sub-folder, the game folder itself, a path whose ".."
    // resolves back inside, and a path through the link.
    const std::pair<fs::path, std::string> cases[] = {
        {game / "out", "out-inside-game"},
        {game, "out-inside-game"},
        {game / "bin64/../new/deeper", "out-inside-game"},
        {dir / "game-link/out", "out-inside-game"},  // through a link outside the game folder
    };
    for (const auto& [out, rule] : cases) {
        const BuildResult r = build(game, out);
        EXPECT_EQ(r.exit_code, kExitRefused) << out;
        ASSERT_EQ(r.refusals.size(), 1u) << out;
        EXPECT_EQ(r.refusals[0].rule, rule) << out;
    }
    // No refused build created anything inside the game folder, not even the output or the "new"
    // folder.
    EXPECT_EQ(test::list_names(game), (std::vector<std::string>{"bin64"}));

    // Nor the game folder inside the store it is published to.
    write_file(dir / "store/launcher/files/game/a", "a");
    // The reverse nesting is refused too: here the game folder sits inside the output store.
    const BuildResult inside = build(dir / "store/launcher/files/game", dir / "store");
    EXPECT_EQ(inside.exit_code, kExitRefused);
    ASSERT_EQ(inside.refusals.size(), 1u);
    EXPECT_EQ(inside.refusals[0].rule, "game-inside-out");

    // A store beside the game folder is fine.
    EXPECT_EQ(build(game, dir / "game-store").exit_code, kExitOk);
}

TEST(Build, MissingGameFolderOrBadVersionIsRefused) {
    TempDir dir;
    // A missing game folder is a refusal, not a usage error.
    const BuildResult missing = build(dir / "nope", dir / "out");
    EXPECT_EQ(missing.exit_code, kExitRefused);
    ASSERT_EQ(missing.refusals.size(), 1u);
    EXPECT_EQ(missing.refusals[0].rule, "game-dir");

    write_file(dir / "game/a", "a");
    // The versions are empty, whitespace only, with a trailing newline and with invalid UTF-8.
    // Each gets the usage exit code and a non-empty message rather than a refusal.
    for (const std::string version : {"", "  ", "1.0\n", "bad\xFF"}) {
        const BuildResult r = build(dir / "game", dir / "out", version);
        EXPECT_EQ(r.exit_code, kExitUsage) << version;
        EXPECT_FALSE(r.usage_error.empty());
    }
    // None of the bad-version builds may have written the output folder.
    EXPECT_FALSE(fs::exists(dir / "out"));
}

}  // namespace
}  // namespace hm
