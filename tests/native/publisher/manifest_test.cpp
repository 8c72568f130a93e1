#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "limits.hpp"
#include "manifest.hpp"
#include "sha256.hpp"
#include "test_util.hpp"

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

// One row of tests/manifest-cases.json: a whole manifest and both programs' verdicts on it.
struct SharedCase {
    std::string name;
    std::string manifest;
    std::string launcher;   // ok or the check's error message
    std::string publisher;  // ok or a part of a problem line
    std::optional<std::vector<ManifestEntry>> read;  // the entries as read, when the row lists them
};

// "$many" in a row's manifest: count copies of element, "{i}" in each replaced by its index.
std::string expand_many(std::string text, const nlohmann::json& many) {
    const auto at = text.find("$many");
    if (many.is_null() || at == std::string::npos) return text;
    const std::string element = many.at("element");
    const auto mark = element.find("{i}");
    std::string list;
    for (std::size_t i = 0, n = many.at("count"); i < n; ++i) {
        if (i) list += ',';
        list += mark == std::string::npos ? element : element.substr(0, mark) + std::to_string(i) + element.substr(mark + 3);
    }
    return text.replace(at, 5, list);
}

std::vector<SharedCase> shared_cases() {
    std::vector<SharedCase> cases;
    for (const auto& row : test::shared_rows(HM_MANIFEST_CASES)) {
        SharedCase c{test::case_name(row.at("case"), cases.size()),
                     expand_many(row.at("manifest"), row.value("many", nlohmann::json())), row.at("launcher"),
                     row.at("publisher"), {}};
        if (row.contains("read")) {
            c.read.emplace();
            for (const auto& e : row.at("read")) c.read->push_back({e.at("path"), e.at("size"), e.at("sha256")});
        }
        cases.push_back(std::move(c));
    }
    return cases;
}

void PrintTo(const SharedCase& c, std::ostream* os) { *os << c.name; }

class SharedManifestRule : public ::testing::TestWithParam<SharedCase> {};

TEST_P(SharedManifestRule, GivesTheTablesVerdict) {
    const auto& c = GetParam();
    const ManifestReading r = read_manifest(c.manifest);
    std::string all;
    for (const auto& p : r.problems) all += p + "\n";
    if (c.publisher == "ok") {
        EXPECT_EQ(all, "") << c.manifest.substr(0, 300);
        // The other way round would be a published patch that every player refuses.
        EXPECT_EQ(c.launcher, "ok") << "the publisher passes what the launcher refuses";
        if (!c.read) return;
        ASSERT_EQ(r.entries.size(), c.read->size());
        for (std::size_t i = 0; i < c.read->size(); ++i) {
            EXPECT_EQ(r.entries[i].path, (*c.read)[i].path);
            EXPECT_EQ(r.entries[i].size, (*c.read)[i].size);
            EXPECT_EQ(r.entries[i].sha256, (*c.read)[i].sha256);
        }
    } else {
        EXPECT_NE(all.find(c.publisher), std::string::npos) << c.manifest.substr(0, 300) << "\nproblems: " << all;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SharedManifestRule, ::testing::ValuesIn(shared_cases()),
                         [](const auto& info) { return info.param.name; });

// Bytes that are no UTF-8 reach only the publisher; the launcher reads text.
TEST(ReadManifest, RefusesTextThatIsNotUtf8) {
    const ManifestReading r = read_manifest("{\"schema\": 1, \"version\": \"1\xFF\", \"files\": []}");
    ASSERT_EQ(r.problems.size(), 1u);
    EXPECT_NE(r.problems[0].find("not valid JSON"), std::string::npos) << r.problems[0];
}

// What reading a document costs, measured in a child process of its own: the
// peak memory it adds beyond the text, and the problem lines it gives.
struct ReadingCost {
    long added_kib = -1;
    long problems = -1;
    long limit_lines = -1;  // lines that say the entry limit was passed
    long unlisted = -1;     // problems said to be left out of the list
};

ReadingCost cost_of_reading(const std::function<std::string()>& make) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        const std::string text = make();
        rusage before{};
        ::getrusage(RUSAGE_SELF, &before);
        const ManifestReading r = read_manifest(text);
        rusage after{};
        ::getrusage(RUSAGE_SELF, &after);
        ReadingCost cost{after.ru_maxrss - before.ru_maxrss, static_cast<long>(r.problems.size()), 0, 0};
        for (const auto& p : r.problems) {
            cost.limit_lines += p.find("more than " + std::to_string(kMaxFiles)) != std::string::npos;
            if (p.rfind("... and ", 0) == 0) cost.unlisted = std::stol(p.substr(8));
        }
        [[maybe_unused]] const auto written = ::write(fds[1], &cost, sizeof cost);
        ::_exit(0);
    }
    ::close(fds[1]);
    ReadingCost cost;
    const auto got = ::read(fds[0], &cost, sizeof cost);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (got != static_cast<ssize_t>(sizeof cost) || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("the reading child failed (status " + std::to_string(status) + ")");
    return cost;
}

// A document just under the size limit, its text `head`, then `item` (each
// followed by a comma) as often as fits, then `last` and `tail`.
std::string filled(const std::string& head, const std::string& item, const std::string& last, const std::string& tail) {
    std::string text;
    text.reserve(kMaxManifestBytes);
    text = head;
    while (text.size() + item.size() + last.size() + tail.size() < kMaxManifestBytes) text += item;
    // Appended in place: a copy would leave room in the peak that the reading could use unseen.
    text += last;
    text += tail;
    return text;
}

// A manifest within the size limit is read in a small multiple of that limit
// whatever it holds, and its problems come in a bounded number of lines. (The
// JSON library's lexer alone keeps a run of punctuation and blanks, for its
// error messages: up to the whole document for 11 million "{},".)
TEST(ReadManifest, KeepsMemoryAndProblemLinesBoundedForAnyDocumentUnderTheSizeLimit) {
    const struct {
        const char* name;
        std::function<std::string()> make;
        long problems;  // at most
        long limit_lines;
        long unlisted;
    } cases[] = {
        {"11 million empty entries",
         [] { return filled(R"({"schema":1,"version":"bomb","files":[)", "{},", "{}", "]}"); }, 101, 1,
         static_cast<long>(kMaxFiles) - 99},
        {"a member of 16 million zeros",
         [] { return filled(R"({"schema":1,"version":"v","files":[],"x":[)", "0,", "0", "]}"); }, 0, 0, 0},
        {"a member of 2 million members",
         [] {
             std::string text = R"({"schema":1,"version":"v","files":[],"x":{)";
             text.reserve(kMaxManifestBytes);
             for (long i = 0; text.size() + 40 < kMaxManifestBytes; ++i) text += "\"k" + std::to_string(i) + "\":0,";
             text += R"("end":0}})";
             return text;
         },
         0, 0, 0},
    };
    for (const auto& c : cases) {
        const ReadingCost cost = cost_of_reading(c.make);
        EXPECT_LE(cost.added_kib, static_cast<long>(3 * kMaxManifestBytes / 1024)) << c.name;
        EXPECT_LE(cost.problems, c.problems) << c.name;
        EXPECT_EQ(cost.limit_lines, c.limit_lines) << c.name;
        // The kMaxFiles entries read each lack a path: 99 of them are listed.
        EXPECT_EQ(cost.unlisted, c.unlisted) << c.name;
    }
}

}  // namespace
}  // namespace hm
