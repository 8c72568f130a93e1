// Starts a program under test the way Explorer would, and keeps what Wine's
// own exit code cannot: the full 32-bit exit code, and anything the program
// wrote to its standard handles.
//
//   starter.exe [--set NAME=VALUE] [--unset NAME] [--cwd DIR] [--job all] OUTDIR COUNT PROGRAM [ARG...]
//
// Starts COUNT copies of PROGRAM at once with the arguments, the environment
// changed as told, and standard output and error going to OUTDIR\stdio-<i>.bin;
// waits for all of them (at most 60 s, then they are killed) and writes
// OUTDIR\exit-<i>.txt with each exit code in decimal, or "timeout", and
// OUTDIR\memory-<i>.txt with the most private memory seen in use while it ran
// (sampled every 10 ms, and the system's own peak when it keeps one).
// With --job all, each copy runs in a job of its own, and the wait lasts
// until every process the copy started, and those they started, has ended
// too (an exe that starts another copy of itself and exits).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "runtext.hpp"
#include "win32.hpp"

#include <psapi.h>
#include <shellapi.h>

using namespace hm;

namespace {

struct Upper {
    bool operator()(const std::wstring& a, const std::wstring& b) const { return _wcsicmp(a.c_str(), b.c_str()) < 0; }
};

std::vector<wchar_t> environment_block(const std::map<std::wstring, std::wstring, Upper>& set,
                                       const std::vector<std::wstring>& unset) {
    std::map<std::wstring, std::wstring, Upper> all;
    wchar_t* block = GetEnvironmentStringsW();
    for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
        const std::wstring text = entry;
        const std::size_t equals = text.find(L'=', 1);  // "=C:=C:\..." names start with '='
        if (equals == std::wstring::npos) continue;
        all[text.substr(0, equals)] = text.substr(equals + 1);
    }
    FreeEnvironmentStringsW(block);
    for (const auto& name : unset) all.erase(name);
    for (const auto& [name, value] : set) all[name] = value;
    std::vector<wchar_t> out;
    for (const auto& [name, value] : all) {
        const std::wstring entry = name + L"=" + value;
        out.insert(out.end(), entry.begin(), entry.end());
        out.push_back(L'\0');
    }
    out.push_back(L'\0');
    return out;
}

void write_text(const std::wstring& path, const std::string& text) {
    (void)write_new_file(from_win(path.data(), path.size()),
                         std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::map<std::wstring, std::wstring, Upper> set;
    std::vector<std::wstring> unset;
    std::wstring cwd;
    bool whole_job = false;
    int i = 1;
    for (; i + 1 < argc && argv[i][0] == L'-' && argv[i][1] == L'-'; i += 2) {
        const std::wstring option = argv[i];
        const std::wstring value = argv[i + 1];
        if (option == L"--set") {
            const std::size_t equals = value.find(L'=');
            set[value.substr(0, equals)] = value.substr(equals + 1);
        } else if (option == L"--unset") {
            unset.push_back(value);
        } else if (option == L"--cwd") {
            cwd = value;
        } else if (option == L"--job") {
            whole_job = value == L"all";
        }
    }
    if (argc - i < 3) return 2;
    const std::wstring out_dir = argv[i];
    const int count = std::wcstol(argv[i + 1], nullptr, 10);
    std::vector<WString> elements;
    for (int k = i + 2; k < argc; ++k) elements.push_back(from_win(argv[k], wcslen(argv[k])));
    const std::wstring program = argv[i + 2];
    std::vector<wchar_t> environment = environment_block(set, unset);

    std::vector<Handle> processes;
    std::vector<Handle> jobs;
    for (int n = 0; n < count; ++n) {
        SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        Handle stdio{CreateFileW((out_dir + L"\\stdio-" + std::to_wstring(n) + L".bin").c_str(), GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                 nullptr)};
        Handle input{CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                                 0, nullptr)};
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = input.get();
        startup.hStdOutput = stdio.get();
        startup.hStdError = stdio.get();
        std::wstring line = win(command_line(elements));
        PROCESS_INFORMATION info{};
        const DWORD suspended = whole_job ? CREATE_SUSPENDED : 0;
        if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                            CREATE_UNICODE_ENVIRONMENT | suspended, environment.data(),
                            cwd.empty() ? nullptr : cwd.c_str(), &startup, &info)) {
            write_text(out_dir + L"\\exit-" + std::to_wstring(n) + L".txt",
                       "not started " + std::to_string(GetLastError()));
            processes.emplace_back();
            jobs.emplace_back();
            continue;
        }
        Handle job{whole_job ? CreateJobObjectW(nullptr, nullptr) : nullptr};
        if (job) AssignProcessToJobObject(job.get(), info.hProcess);
        if (whole_job) ResumeThread(info.hThread);
        CloseHandle(info.hThread);
        processes.emplace_back(info.hProcess);
        jobs.push_back(std::move(job));
    }

    const DWORD deadline = GetTickCount() + 60000;
    for (int n = 0; n < count; ++n) {
        if (!processes[n]) continue;
        const DWORD now = GetTickCount();
        const DWORD left = now < deadline ? deadline - now : 0;
        std::string result;
        std::uint64_t most = 0;
        const auto sample = [&] {
            PROCESS_MEMORY_COUNTERS counters{};
            if (GetProcessMemoryInfo(processes[n].get(), &counters, sizeof counters)) {
                most = std::max<std::uint64_t>({most, counters.PagefileUsage, counters.PeakPagefileUsage});
            }
        };
        DWORD waited = WAIT_TIMEOUT;
        for (DWORD start = GetTickCount(); waited == WAIT_TIMEOUT && GetTickCount() - start < left;) {
            sample();
            waited = WaitForSingleObject(processes[n].get(), 10);
        }
        sample();
        write_text(out_dir + L"\\memory-" + std::to_wstring(n) + L".txt", "peak_private_bytes=" + std::to_string(most));
        if (waited == WAIT_OBJECT_0 && jobs[n]) {
            // The rest of the job: what the copy started and left running.
            for (;;) {
                JOBOBJECT_BASIC_ACCOUNTING_INFORMATION job{};
                if (!QueryInformationJobObject(jobs[n].get(), JobObjectBasicAccountingInformation, &job, sizeof job,
                                               nullptr) ||
                    job.ActiveProcesses == 0) {
                    break;
                }
                if (static_cast<LONG>(GetTickCount() - deadline) >= 0) {
                    TerminateJobObject(jobs[n].get(), 1);
                    waited = WAIT_TIMEOUT;
                    break;
                }
                Sleep(20);
            }
        }
        if (waited != WAIT_OBJECT_0) {
            TerminateProcess(processes[n].get(), 1);
            result = "timeout";
        } else {
            DWORD code = 0;
            GetExitCodeProcess(processes[n].get(), &code);
            result = std::to_string(code);
        }
        write_text(out_dir + L"\\exit-" + std::to_wstring(n) + L".txt", result);
    }
    LocalFree(argv);
    return 0;
}
