// Holds a file open the way antivirus does while it scans, then lets go.
//
//   holder.exe MODE PATH UNTIL READY
//
// MODE write:     read and write access, shared for reading and writing: the
//                 file cannot be started, renamed or deleted
// MODE write-del: the same, shared for deleting too: it cannot be started
//                 but can be renamed
// MODE read:      read access, shared for reading only: nothing can be
//                 renamed onto it or over it
// Writes READY once the file is open (or "failed <code>" when it could not
// be opened) and holds it for UNTIL milliseconds, or, when UNTIL is a path,
// until that file exists (at most two minutes).
#include <windows.h>
#include <shellapi.h>

#include <cstdlib>
#include <string>

#include "wintest.hpp"

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argc != 5) return 2;
    const std::wstring mode = argv[1];
    DWORD access = GENERIC_READ;
    DWORD share = FILE_SHARE_READ;
    if (mode == L"write" || mode == L"write-del") {
        access |= GENERIC_WRITE;
        share |= FILE_SHARE_WRITE;
    }
    if (mode == L"write-del") share |= FILE_SHARE_DELETE;
    const wintest::Handle file{CreateFileW(argv[2], access, share, nullptr, OPEN_EXISTING, 0, nullptr)};
    const std::string ready =
        file.get() != INVALID_HANDLE_VALUE ? std::string("held") : "failed " + std::to_string(GetLastError());
    const wintest::Handle flag{
        CreateFileW(argv[4], GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)};
    DWORD written = 0;
    WriteFile(flag.get(), ready.data(), static_cast<DWORD>(ready.size()), &written, nullptr);
    const std::wstring until = argv[3];
    if (until.find_first_not_of(L"0123456789") == std::wstring::npos) {
        Sleep(std::wcstoul(until.c_str(), nullptr, 10));
    } else {
        for (int waited = 0; waited < 120000 && GetFileAttributesW(until.c_str()) == INVALID_FILE_ATTRIBUTES;
             waited += 50) {
            Sleep(50);
        }
    }
    LocalFree(argv);
    return 0;
}
