#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "manifest.hpp"
#include "sha256.hpp"

namespace hm {
namespace {

const std::string kShaA = sha256_hex("a");
const std::string kShaB = sha256_hex("b");

// The text of the "version" member as the document carries it.
std::string version_literal(const std::string& version) {
    const std::string doc = render_manifest(version, {});
    const std::string head = "{\n  \"schema\": 1,\n  \"version\": ";
    EXPECT_EQ(doc.substr(0, head.size()), head);
    return doc.substr(head.size(), doc.find(",\n  \"files\"") - head.size());
}

TEST(RenderManifest, EscapesTextToPlainAscii) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain/path.bin", R"("plain/path.bin")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"back\\slash", R"("back\\slash")"},
        {"tab\tnl\ncr\r", R"("tab\tnl\ncr\r")"},
        {"\b\f", R"("\b\f")"},
        {std::string("nul\0x", 5), R"("nul\u0000x")"},
        {"\x01\x1F\x7F", R"("\u0001\u001f\u007f")"},
        {"caf\xC3\xA9", R"("caf\u00e9")"},
        {"\xE2\x82\xAC", R"("\u20ac")"},
        {"\xF0\x9F\x98\x80", R"("\ud83d\ude00")"},
        {"", R"("")"},
    };
    for (const auto& [text, json] : cases) EXPECT_EQ(version_literal(text), json) << json;
    EXPECT_THROW(render_manifest("bad\xFF", {}), std::exception);
    EXPECT_THROW(render_manifest("1", {{"\xED\xA0\x80", 1, kShaA}}), std::exception);
}

TEST(RenderManifest, TextReadsBackUnchanged) {
    const std::string texts[] = {"caf\xC3\xA9 \"q\" \\ \x01", "\xF0\x9F\x98\x80/\xE4\xB8\xAD", "/"};
    for (const auto& text : texts) {
        const ManifestReading r = read_manifest(render_manifest(text, {}));
        ASSERT_TRUE(r.problems.empty()) << r.problems.front();
        EXPECT_EQ(r.version, text);
    }
}

TEST(RenderManifest, WritesTheDocumentSortedByPathBytes) {
    const std::vector<ManifestEntry> entries = {
        {"b/x", 1, kShaB},
        {"a/b", 1, kShaA},
        {"a-b", 0, sha256_hex("")},
        {"Z", 1, kShaA},
    };
    const std::string expected =
        "{\n"
        "  \"schema\": 1,\n"
        "  \"version\": \"1.0 \\\"beta\\\"\",\n"
        "  \"files\": [\n"
        "    {\"path\": \"Z\", \"size\": 1, \"sha256\": \"" +
        kShaA + "\", \"blob\": \"" + kShaA +
        ".bin\"},\n"
        "    {\"path\": \"a-b\", \"size\": 0, \"sha256\": \"" +
        sha256_hex("") + "\", \"blob\": \"" + sha256_hex("") +
        ".bin\"},\n"
        "    {\"path\": \"a/b\", \"size\": 1, \"sha256\": \"" +
        kShaA + "\", \"blob\": \"" + kShaA +
        ".bin\"},\n"
        "    {\"path\": \"b/x\", \"size\": 1, \"sha256\": \"" +
        kShaB + "\", \"blob\": \"" + kShaB +
        ".bin\"}\n"
        "  ]\n"
        "}\n";
    EXPECT_EQ(render_manifest("1.0 \"beta\"", entries), expected);

    std::vector<ManifestEntry> reversed(entries.rbegin(), entries.rend());
    EXPECT_EQ(render_manifest("1.0 \"beta\"", reversed), expected);
}

TEST(RenderManifest, EmptyFolderGivesAnEmptyList) {
    EXPECT_EQ(render_manifest("0", {}), "{\n  \"schema\": 1,\n  \"version\": \"0\",\n  \"files\": []\n}\n");
}

TEST(ReadManifest, ReadsBackWhatWasRendered) {
    const std::vector<ManifestEntry> entries = {
        {"Data/caf\xC3\xA9 #1.pak", 8589934592ULL, kShaA},
        {"\xF0\x9F\x98\x80/\xE4\xB8\xAD.txt", 0, kShaB},
    };
    const ManifestReading r = read_manifest(render_manifest("2.0 \xE2\x82\xAC", entries));
    ASSERT_TRUE(r.problems.empty()) << r.problems.front();
    EXPECT_EQ(r.version, "2.0 \xE2\x82\xAC");
    ASSERT_EQ(r.entries.size(), 2u);
    EXPECT_EQ(r.entries[0].path, entries[0].path);
    EXPECT_EQ(r.entries[0].size, 8589934592ULL);
    EXPECT_EQ(r.entries[1].path, entries[1].path);
    EXPECT_EQ(r.entries[1].sha256, kShaB);
}

std::string doc(const std::string& files, const std::string& head = R"("schema": 1, "version": "1")") {
    return "{" + head + ", \"files\": [" + files + "]}";
}

std::string entry(const std::string& path, const std::string& size = "1", const std::string& sha = kShaA,
                  const std::string& blob = kShaA + ".bin") {
    return R"({"path": ")" + path + R"(", "size": )" + size + R"(, "sha256": ")" + sha + R"(", "blob": ")" + blob +
           "\"}";
}

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

TEST(ReadManifest, AcceptsWhatTheLauncherAccepts) {
    const std::string accepted[] = {
        R"({"Schema": 1, "VERSION": "1", "Files": [{"Path": "a", "Size": 1, "SHA256": ")" + kShaA + R"(", "Blob": ")" +
            kShaA + R"(.bin"}]})",
        doc(entry("a", "1", upper(kShaA))),
        doc(entry("Data\\\\Maps\\\\A.pak")),
        doc(entry("a", "8589934592")),
        doc(""),
        "\xEF\xBB\xBF" + doc(entry("a")),
    };
    for (const auto& text : accepted) {
        const ManifestReading r = read_manifest(text);
        EXPECT_TRUE(r.problems.empty()) << text << "\n-> " << (r.problems.empty() ? "" : r.problems.front());
    }
    EXPECT_EQ(read_manifest(doc(entry("a", "1", upper(kShaA)))).entries.at(0).sha256, kShaA);
    EXPECT_EQ(read_manifest(doc(entry("Data\\\\Maps\\\\A.pak"))).entries.at(0).path, "Data/Maps/A.pak");
}

TEST(ReadManifest, ReportsWhatTheLauncherWouldRefuse) {
    std::string many;
    for (int i = 0; i < 10001; ++i) many += (i ? "," : "") + entry("f" + std::to_string(i));
    const std::pair<std::string, std::string> refused[] = {
        {"<html>not json</html>", "not valid JSON"},
        {doc(entry("a")) + " x", "not valid JSON"},
        {R"({"version": "1", "files": [)" + entry("a\\ud800") + "]}", "not valid JSON"},
        {"[]", "not a JSON object"},
        {doc(entry("a"), R"("schema": 2, "version": "1")"), "'schema'"},
        {doc(entry("a"), R"("version": "1")"), "'schema'"},
        {doc(entry("a"), R"("schema": 1)"), "'version'"},
        {doc(entry("a"), R"("schema": 1, "version": "")"), "'version'"},
        {R"({"schema": 1, "version": "1"})", "'files'"},
        {doc(entry("a"), R"("schema": 1, "Schema": 1, "version": "1")"), "member 'Schema' appears more than once"},
        {doc(entry("a"), R"("schema": 1, "version": "1", "note": 1, "NOTE": 2)"),
         "member 'NOTE' appears more than once"},
        {doc(entry("b") + "," + R"({"path": "a", "size": 1, "Size": 2, "sha256": ")" + kShaA + R"(", "blob": ")" +
             kShaA + R"(.bin"})"),
         "entry 2: member 'Size' appears more than once"},
        {doc(entry("a"), R"("schema": 1, "version": "1\xFF")"), "not valid JSON"},
        {doc(entry("a"), R"("schema": 1, "version": "1", "x": )" + std::string(100, '[') + std::string(100, ']')),
         "nesting deeper than"},
        {doc(many), "more than 10000"},
        {doc(entry("a/../b")), "dot-segment"},
        {doc(entry("aux.txt")), "reserved-name"},
        {doc(entry("A.txt") + "," + entry("a.TXT")), "case-duplicate"},
        {doc(entry("x/y") + "," + entry("x\\\\y")), "case-duplicate"},
        {doc(entry("a", "1", kShaA, upper(kShaA) + ".bin")), "'blob'"},
        {doc(entry("a", "1", kShaA, kShaA + ".BIN")), "'blob'"},
        {doc(entry("a", "1", kShaA, kShaB + ".bin")), "'blob'"},
        {doc(entry("a", "1", kShaA, kShaA + ".bin.x")), "'blob'"},
        {doc(entry("a", "1", kShaA.substr(1))), "'sha256'"},
        {doc(entry("a", "8589934593")), "above 8 GiB"},
        {doc(entry("a", "-1")), "'size'"},
        {doc(entry("a", "1.5")), "'size'"},
        {doc(entry("a", "\"1\"")), "'size'"},
        {doc("null"), "not an object"},
    };
    for (const auto& [text, expected] : refused) {
        const ManifestReading r = read_manifest(text);
        std::string all;
        for (const auto& p : r.problems) all += p + "\n";
        EXPECT_NE(all.find(expected), std::string::npos)
            << "manifest: " << text.substr(0, 200) << "\nproblems: " << all;
    }
}

}  // namespace
}  // namespace hm
