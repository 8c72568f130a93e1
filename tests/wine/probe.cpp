// Shows which handles a child started by the bootstrap's own run_child can use.
//
//   probe.exe parent RESULTFILE
//     Opens an inheritable handle to RESULTFILE.leak, starts `probe.exe child
//     <handle>` through run_child, then once more through a plain CreateProcessW
//     that inherits everything (the control: it shows that a leaked handle
//     would be seen). Writes RESULTFILE with key=value lines.
//   probe.exe child HANDLE
//     Writes to the given handle value, then reports on its standard handles.
//   probe.exe windir RESULTFILE
//     Writes what the bootstrap takes for the Windows directory when
//     "SystemRoot" is set, empty and unset (Wine always sets it for a new
//     process, so only the process itself can change it).
#include <cstdlib>
#include <string>

#include "runtext.hpp"
#include "selfupdate.hpp"
#include "win32.hpp"

#include <shellapi.h>

using namespace hm;

namespace {

constexpr char kLeakText[] = "written by the child";

std::string size(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return "missing";
    return std::to_string((static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
}

int child(const wchar_t* handle_text) {
    const HANDLE leaked =
        reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::wcstoull(handle_text, nullptr, 16)));
    DWORD written = 0;
    std::string report;
    if (WriteFile(leaked, kLeakText, sizeof kLeakText - 1, &written, nullptr)) {
        report = "leak-write ok\n";
    } else {
        report = "leak-write failed " + std::to_string(GetLastError()) + "\n";
    }
    char buffer[16];
    DWORD got = 0;
    const BOOL read_ok = ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr);
    report += "stdin " + std::string(read_ok ? "ok " : "failed ") + std::to_string(got) + "\n";
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), report.data(), static_cast<DWORD>(report.size()), &written, nullptr);
    const std::string err = "stderr ok\n";
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), err.data(), static_cast<DWORD>(err.size()), &written, nullptr);
    return 7;
}

int parent(const std::wstring& result_file) {
    const std::wstring leak_path = result_file + L".leak";
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle leak{CreateFileW(leak_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (!leak) return 3;

    wchar_t self[MAX_PATH * 2];
    const DWORD self_length = GetModuleFileNameW(nullptr, self, MAX_PATH * 2);
    WString handle_text;
    for (auto value = reinterpret_cast<std::uintptr_t>(leak.get()); value != 0 || handle_text.empty(); value >>= 4) {
        handle_text.insert(handle_text.begin(), u"0123456789abcdef"[value & 0xf]);
    }
    const WString program = from_win(self, self_length);
    const WString elements[] = {program, u"child", handle_text};
    const WString line = command_line(elements);

    std::string result;
    const std::vector<WString> entries = environment_entries();
    const Result<ChildRun> run = run_child(program, line, environment_block(entries));
    result += "list_started=" + std::string(run ? "1" : "0") + "\n";
    result += "list_exit=" + std::to_string(run ? run->exit_code : 0) + "\n";
    std::string output = run ? run->output.kept() : std::string();
    for (char& c : output) {
        if (c == '\n') c = '|';
    }
    result += "list_output=" + output + "\n";
    result += "list_leak_bytes=" + size(leak_path) + "\n";

    // Control: ordinary inheritance hands the same handle over.
    std::wstring control_line = win(line);
    Handle nul{CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                           OPEN_EXISTING, 0, nullptr)};
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;  // else its standard input is a console that never ends
    startup.hStdInput = nul.get();
    startup.hStdOutput = nul.get();
    startup.hStdError = nul.get();
    PROCESS_INFORMATION info{};
    if (CreateProcessW(self, control_line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                       &info)) {
        CloseHandle(info.hThread);
        WaitForSingleObject(info.hProcess, 60000);
        CloseHandle(info.hProcess);
    }
    result += "control_leak_bytes=" + size(leak_path) + "\n";
    leak.reset();

    (void)write_new_file(from_win(result_file.data(), result_file.size()),
                         std::span(reinterpret_cast<const unsigned char*>(result.data()), result.size()));
    return 0;
}

int windir(const std::wstring& result_file) {
    std::string result;
    SetEnvironmentVariableW(L"SystemRoot", L"Z:\\some where\\win");
    result += "custom=" + to_utf8(windows_dir()) + "\n";
    SetEnvironmentVariableW(L"SystemRoot", L"");
    result += "empty=" + to_utf8(windows_dir()) + "\n";
    SetEnvironmentVariableW(L"SystemRoot", nullptr);
    result += "unset=" + to_utf8(windows_dir()) + "\n";
    wchar_t system[MAX_PATH + 1];
    const UINT length = GetSystemWindowsDirectoryW(system, MAX_PATH + 1);
    result += "system=" + to_utf8(from_win(system, length)) + "\n";
    (void)write_new_file(from_win(result_file.data(), result_file.size()),
                         std::span(reinterpret_cast<const unsigned char*>(result.data()), result.size()));
    return 0;
}

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    int code = 2;
    if (argc == 3 && std::wstring(argv[1]) == L"child") code = child(argv[2]);
    if (argc == 3 && std::wstring(argv[1]) == L"parent") code = parent(argv[2]);
    if (argc == 3 && std::wstring(argv[1]) == L"windir") code = windir(argv[2]);
    LocalFree(argv);
    return code;
}
