#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace hm::test {

namespace fs = std::filesystem;

// A private folder below the system's temporary directory, removed afterwards
// (permissions taken away by a test are given back first).
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const fs::path& rel) const { return path_ / rel; }

private:
    fs::path path_;
};

void write_file(const fs::path& path, const std::string& content);
std::string read_file(const fs::path& path);
std::vector<std::string> list_names(const fs::path& dir);

struct ToolRun {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// The rows ("cases") of a table the launcher's suite reads too, such as
// tests/patch-paths.json.
nlohmann::json shared_rows(const char* table);

// A row's test name: its "case" text in letters, digits and '_', then its index.
std::string case_name(const std::string& text, std::size_t index);

// Runs the built hollowmere-publish with `args`. With `as_unprivileged`, a
// root test run drops to the nobody user first so that file permissions apply.
ToolRun run_tool(const std::vector<std::string>& args, bool as_unprivileged = false);

}  // namespace hm::test
