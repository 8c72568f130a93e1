// A stand-in game client, installed as bin64\vesk.bin. It records how it was
// started into HM_CLIENT_RECORD (key=value lines), then stays running until
// the file HM_CLIENT_RECORD + ".release" appears (at most releaseWaitMs), so a
// test can see whether its starter waited for it, and finally appends "ended=1".
//
// Recorded: the command line as received, the working folder, and every open
// handle value with its kind: a client started by the launcher must hold no
// pipe (the bootstrap's output pipe would keep the bootstrap waiting for the game).
#include <windows.h>

#include <string>

#include "wintest.hpp"

namespace {

using wintest::env;
using wintest::utf8;

constexpr DWORD releaseWaitMs = 60000;
// Handle values are multiples of 4; a fresh process holds few, low ones.
constexpr ULONG_PTR handleScanLimit = 0x4000;

void append(const std::wstring& path, const std::string& text) {
    HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(file);
}

const char* kind(DWORD type) {
    switch (type) {
    case FILE_TYPE_DISK: return "disk";
    case FILE_TYPE_CHAR: return "char";
    case FILE_TYPE_PIPE: return "pipe";
    default: return "other";
    }
}

}  // namespace

int main() {
    const std::wstring record = env(L"HM_CLIENT_RECORD");
    if (record.empty()) return 2;

    // Before this program opens anything itself.
    std::string handles;
    int pipes = 0;
    for (ULONG_PTR value = 4; value < handleScanLimit; value += 4) {
        HANDLE handle = reinterpret_cast<HANDLE>(value);
        DWORD flags = 0;
        if (!GetHandleInformation(handle, &flags)) continue;
        const DWORD type = GetFileType(handle);
        if (type == FILE_TYPE_PIPE) ++pipes;
        handles += (handles.empty() ? "" : ",") + std::to_string(value) + ":" + kind(type);
    }

    // Wine attaches a GUI program to its parent's console, and the console host
    // that Wine started for the script host holds the handles it inherited from
    // it (the bootstrap's output pipe) for as long as anything is attached.
    // Windows gives a GUI program no console: leave it, as a game has none.
    const bool hadConsole = FreeConsole() != FALSE;

    wchar_t folder[MAX_PATH + 1] = {};
    GetCurrentDirectoryW(MAX_PATH + 1, folder);
    std::string text = "cmdline=" + utf8(GetCommandLineW()) + "\n";
    text += "cwd=" + utf8(folder) + "\n";
    text += "handles=" + handles + "\n";
    text += "pipes=" + std::to_string(pipes) + "\n";
    text += "console=" + std::string(hadConsole ? "1" : "0") + "\n";
    text += "pid=" + std::to_string(GetCurrentProcessId()) + "\n";
    append(record, text);

    const std::wstring release = record + L".release";
    const ULONGLONG end = GetTickCount64() + releaseWaitMs;
    while (GetFileAttributesW(release.c_str()) == INVALID_FILE_ATTRIBUTES && GetTickCount64() < end) Sleep(100);
    append(record, "ended=1\n");
    return 0;
}
