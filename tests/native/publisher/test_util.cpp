/*
 * Loads shared JSON case tables and names their rows, makes and removes scratch directories, reads
 * and writes whole files, and runs the built tool in a child process. run_tool keeps a local
 * TempDir that holds the child's redirected standard output and error, and reads both back after
 * waitpid, before that folder is removed. TempDir's destructor gives back owner permissions before
 * deleting, so a test may strip them from anything inside.
 */
#include "test_util.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace hm::test {

nlohmann::json shared_rows(const char* table) {
    std::ifstream file(table);
    if (!file) throw std::runtime_error(std::string("cannot open ") + table);
    return nlohmann::json::parse(file).at("cases");
}

std::string case_name(const std::string& text, std::size_t index) {
    std::string name = text;
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name + "_" + std::to_string(index);
}

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/hm-publish-test-XXXXXX";
    // mkdtemp fills in the XXXXXX within pattern's own buffer, so pattern then holds the created
    // path.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    // Readable by all: some tests run the tool as an unprivileged user.
    fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
}

TempDir::~TempDir() {
    // Give back what a test took away; an entry is visited before its contents.
    std::error_code ec;
    // The root comes first, or the iterator could not list it; error codes keep the destructor
    // from throwing.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (!it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
    if (!f) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

std::vector<std::string> list_names(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

ToolRun run_tool(const std::vector<std::string>& args, bool as_unprivileged) {
    TempDir capture;
    const fs::path out_path = capture / "stdout", err_path = capture / "stderr";
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // 125 marks a failed redirection, apart from 126 (dropping to nobody) and 127 (execv
        // failed).
        if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(125);
        if (as_unprivileged && ::geteuid() == 0) {
            const gid_t nogroup = 65534;
            // Groups go before setgid and setgid before setuid; once setuid drops root, groups can
            // no longer change.
            if (::setgroups(1, &nogroup) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(126);
        }
        std::vector<char*> argv;
        std::string exe = HM_PUBLISH_EXE;
        argv.push_back(exe.data());
        // execv needs non-const char*; the copies live until execv replaces the process.
        std::vector<std::string> copy = args;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(exe.c_str(), argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ToolRun run;
    // A signal death maps to 128 plus the signal number, as shells report it: SIGKILL (9) gives
    // 137.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = read_file(out_path);
    run.err = read_file(err_path);
    return run;
}

}  // namespace hm::test
