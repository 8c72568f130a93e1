// A stand-in for powershell.exe, installed where the bootstrap looks for the
// script host. It records how it was started, then prints and exits as the
// environment tells it:
//
//   HM_FAKE_RECORD   directory for host-<pid>.txt (key=value lines) and
//                    script-<pid>.bin (a copy of the file named by the last
//                    argument); without it nothing is recorded
//   HM_FAKE_OUT      ';'-separated steps, in order:
//                      o:<hex>           bytes to standard output
//                      e:<hex>           bytes to standard error
//                      O:<count>:<hex>   the bytes <count> times to standard output
//                      s:<ms>            sleep
//   HM_FAKE_CHILD    steps for a child started with this program's standard
//                    handles inherited, left running when this one exits
//   HM_FAKE_LINGER   milliseconds to wait before exiting
//   HM_FAKE_EXIT     exit code, decimal or 0x-hexadecimal
//   HM_FAKE_EXITS    ','-separated exit codes for the first, second, ... host
//                    run recorded in HM_FAKE_RECORD (the last one for any
//                    further run); takes the place of HM_FAKE_EXIT
//   HM_FAKE_STAGE    "<from>|<to>": the first recorded run copies the file, as
//                    the launcher script stages a new exe
//   HM_FAKE_UNTIL    a path: waits until that file exists (at most a minute)
//                    before exiting, as a launcher window left open
//
// The record also keeps the run's number (how many records were there
// before it) and the variables the bootstrap passes on about the exe.
#include <windows.h>
#include <shellapi.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "wintest.hpp"

namespace {

using wintest::env;
using wintest::utf8;

std::string hex_bytes(const std::wstring& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::wcstoul(hex.substr(i, 2).c_str(), nullptr, 16)));
    }
    return out;
}

void write_all(HANDLE handle, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        DWORD written = 0;
        if (!WriteFile(handle, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &written, nullptr)) return;
        done += written;
    }
}

bool write_file(const std::wstring& path, const std::string& bytes) {
    const std::wstring temporary = path + L".tmp";
    HANDLE file =
        CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    write_all(file, bytes);
    CloseHandle(file);
    // Appears whole or not at all, so a reader never sees half a record.
    return MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE;
}

std::string read_file(const std::wstring& path, bool& ok) {
    std::string out;
    HANDLE file =
        CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ok = file != INVALID_HANDLE_VALUE;
    if (!ok) return out;
    char chunk[65536];
    DWORD got = 0;
    while (ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0) out.append(chunk, got);
    CloseHandle(file);
    return out;
}

// How many host records the directory holds.
int count_records(const std::wstring& dir) {
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileW((dir + L"\\host-*.txt").c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) return 0;
    int count = 0;
    do {
        ++count;
    } while (FindNextFileW(find, &entry));
    FindClose(find);
    return count;
}

// A variable's value, with whether it is set at all.
std::string variable(const wchar_t* name) {
    wchar_t probe[1];
    if (GetEnvironmentVariableW(name, probe, 1) == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return "(unset)";
    return utf8(env(name));
}

void record(const std::wstring& dir, int run) {
    const DWORD pid = GetCurrentProcessId();
    std::string text;
    const auto line = [&](const char* key, const std::string& value) {
        text += key;
        text += '=';
        text += value;
        text += '\n';
    };
    line("pid", std::to_string(pid));
    line("run", std::to_string(run));
    line("launcher_exe", variable(L"HOLLOWMERE_LAUNCHER_EXE"));
    line("launcher_event", variable(L"HOLLOWMERE_LAUNCHER_EVENT"));
    line("promote", variable(L"HOLLOWMERE_PROMOTE"));
    line("tick", std::to_string(GetTickCount64()));
    line("cmdline", utf8(GetCommandLineW()));

    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    line("argc", std::to_string(argc));
    for (int i = 0; i < argc; ++i) line(("argv" + std::to_string(i)).c_str(), utf8(argv[i]));

    wchar_t cwd[MAX_PATH * 2];
    const DWORD cwdLength = GetCurrentDirectoryW(MAX_PATH * 2, cwd);
    line("cwd", utf8(std::wstring(cwd, cwdLength)));

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    GetStartupInfoW(&startup);
    line("usestdhandles", (startup.dwFlags & STARTF_USESTDHANDLES) ? "1" : "0");
    line("useshowwindow", (startup.dwFlags & STARTF_USESHOWWINDOW) ? "1" : "0");
    line("showwindow", std::to_string(startup.wShowWindow));

    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    line("stdin_type", std::to_string(GetFileType(in)));
    line("stdout_type", std::to_string(GetFileType(out)));
    line("stdout_is_stderr", out == err ? "1" : "0");
    // The null device reads as an immediate end of file.
    char probe[16];
    DWORD got = 0;
    const BOOL readOk = ReadFile(in, probe, sizeof probe, &got, nullptr);
    line("stdin_read", readOk ? std::to_string(got) : "error " + std::to_string(GetLastError()));
    line("tag", utf8(env(L"HM_FAKE_TAG")));

    if (argc > 1) {
        bool ok = false;
        const std::string script = read_file(argv[argc - 1], ok);
        line("script_read", ok ? "1" : "0");
        if (ok) write_file(dir + L"\\script-" + std::to_wstring(pid) + L".bin", script);
    }
    LocalFree(argv);
    write_file(dir + L"\\host-" + std::to_wstring(pid) + L".txt", text);
}

void run_steps(const std::wstring& steps) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    std::size_t start = 0;
    while (start < steps.size()) {
        std::size_t end = steps.find(L';', start);
        if (end == std::wstring::npos) end = steps.size();
        const std::wstring step = steps.substr(start, end - start);
        start = end + 1;
        if (step.size() < 2 || step[1] != L':') continue;
        const std::wstring arg = step.substr(2);
        switch (step[0]) {
        case L'o': write_all(out, hex_bytes(arg)); break;
        case L'e': write_all(err, hex_bytes(arg)); break;
        case L'O': {
            const std::size_t colon = arg.find(L':');
            const unsigned long count = std::wcstoul(arg.substr(0, colon).c_str(), nullptr, 10);
            const std::string unit = hex_bytes(arg.substr(colon + 1));
            std::string all;
            for (unsigned long i = 0; i < count; ++i) all += unit;
            write_all(out, all);
            break;
        }
        case L's': Sleep(std::wcstoul(arg.c_str(), nullptr, 10)); break;
        default: break;
        }
    }
}

void start_child(const std::wstring& steps) {
    // The child inherits the environment: give it only the steps.
    SetEnvironmentVariableW(L"HM_FAKE_OUT", steps.c_str());
    SetEnvironmentVariableW(L"HM_FAKE_CHILD", nullptr);
    SetEnvironmentVariableW(L"HM_FAKE_RECORD", nullptr);
    SetEnvironmentVariableW(L"HM_FAKE_LINGER", nullptr);
    SetEnvironmentVariableW(L"HM_FAKE_EXIT", L"0");
    wchar_t self[MAX_PATH * 2];
    GetModuleFileNameW(nullptr, self, MAX_PATH * 2);
    std::wstring command_line = L"\"" + std::wstring(self) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    if (CreateProcessW(self, command_line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                       &process)) {
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
}

}  // namespace

// The n-th of a ','-separated list, or its last.
std::wstring nth(const std::wstring& list, int n) {
    std::size_t start = 0;
    for (int i = 0; i < n; ++i) {
        const std::size_t comma = list.find(L',', start);
        if (comma == std::wstring::npos) break;
        start = comma + 1;
    }
    return list.substr(start, list.find(L',', start) - start);
}

int main() {
    const std::wstring record_dir = env(L"HM_FAKE_RECORD");
    const int run = record_dir.empty() ? 0 : count_records(record_dir);
    if (!record_dir.empty()) record(record_dir, run);
    // Read before start_child rewrites the environment for the child.
    const std::wstring child_steps = env(L"HM_FAKE_CHILD");
    const std::wstring linger = env(L"HM_FAKE_LINGER");
    const std::wstring exits = env(L"HM_FAKE_EXITS");
    const std::wstring exit_text = exits.empty() ? env(L"HM_FAKE_EXIT") : nth(exits, run);
    const UINT exit_code = static_cast<UINT>(std::wcstoul(exit_text.c_str(), nullptr, 0));
    const std::wstring stage = env(L"HM_FAKE_STAGE");
    if (run == 0 && !stage.empty()) {
        const std::size_t bar = stage.find(L'|');
        CopyFileW(stage.substr(0, bar).c_str(), stage.substr(bar + 1).c_str(), FALSE);
    }
    run_steps(env(L"HM_FAKE_OUT"));
    if (!child_steps.empty()) start_child(child_steps);
    if (!linger.empty()) Sleep(std::wcstoul(linger.c_str(), nullptr, 10));
    const std::wstring until = env(L"HM_FAKE_UNTIL");
    for (int waited = 0;
         !until.empty() && waited < 60000 && GetFileAttributesW(until.c_str()) == INVALID_FILE_ATTRIBUTES;
         waited += 50) {
        Sleep(50);
    }
    ExitProcess(exit_code);
}
