// Round trip of the bootstrap's command-line encoding through the system's own
// decoder: builds command lines from many generated argument vectors with
// command_line() and checks that CommandLineToArgvW gives every element back.
//
//   argvcheck.exe RESULTFILE
// writes "cases=N", "failures=M" and the first failing lines to RESULTFILE.
#include <cstdint>
#include <string>
#include <vector>

#include "runtext.hpp"
#include "win32.hpp"

#include <shellapi.h>

using namespace hm;

namespace {

// The pieces arguments are made of: the characters the encoding treats
// specially, in runs, next to ordinary and non-ASCII text.
const WString pieces[] = {u"a",          u"bc",    u" ",         u"  ",   u"\t",     u"\"",     u"\"\"",
                          u"\\",         u"\\\\",  u"\\\\\\",    u"\\\"", u"\\\\\"", u"\u00e9", u"\u65e5",
                          u"\U0001F600", u"-File", u"C:\\x y\\", u"=",    u"'",      u"%PATH%", u"^&|<>"};

// Program names: CommandLineToArgvW reads the first element by simpler rules
// (no escapes), which the encoding must also satisfy for real host paths.
const WString programs[] = {
    u"C:\\windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe",
    u"C:\\Program Files\\Windows PowerShell\\powershell.exe",
    u"D:\\sp ace\\x.exe",
    u"x.exe",
};

struct Random {
    std::uint32_t state = 0x9e3779b9u;
    std::uint32_t next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
    std::uint32_t below(std::uint32_t n) { return next() % n; }
};

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argc != 2) return 2;
    const std::wstring result_file = argv[1];
    LocalFree(argv);

    std::vector<std::vector<WString>> cases = {
        {u""},
        {u"", u""},
        {u"a b", u"c\td"},
        {u"\\"},
        {u"a\\"},
        {u"a b\\"},
        {u"a b\\\\"},
        {u"\\\""},
        {u"a\\\\\"b"},
        {u"\"a b\""},
        {u"Z:\\tmp dir\\hollowmere-launcher-1\\HollowmereLauncher.ps1"},
        {u"-NoProfile", u"-ExecutionPolicy", u"Bypass", u"-File", u"C:\\Users\\A B\\AppData\\Local\\Temp\\x.ps1"},
    };
    Random random;
    for (int n = 0; n < 20000; ++n) {
        std::vector<WString> elements(1 + random.below(4));
        for (WString& element : elements) {
            for (std::uint32_t k = random.below(7); k > 0; --k) element += pieces[random.below(std::size(pieces))];
        }
        cases.push_back(std::move(elements));
    }

    int failures = 0;
    std::string report;
    for (std::size_t n = 0; n < cases.size(); ++n) {
        std::vector<WString> elements{programs[n % std::size(programs)]};
        elements.insert(elements.end(), cases[n].begin(), cases[n].end());
        const std::wstring line = win(command_line(elements));
        int count = 0;
        wchar_t** decoded = CommandLineToArgvW(line.c_str(), &count);
        bool same = decoded != nullptr && count == static_cast<int>(elements.size());
        for (int i = 0; same && i < count; ++i) same = from_win(decoded[i], wcslen(decoded[i])) == elements[i];
        LocalFree(decoded);
        if (!same && ++failures <= 10) report += "failed=" + to_utf8(command_line(elements)) + "\n";
    }

    const std::string text =
        "cases=" + std::to_string(cases.size()) + "\nfailures=" + std::to_string(failures) + "\n" + report;
    (void)write_new_file(from_win(result_file.data(), result_file.size()),
                         std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
    return failures == 0 ? 0 : 1;
}
