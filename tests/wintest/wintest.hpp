// Small Win32 helpers shared by the Windows programs of the Wine bench
// (tests/wine) and of the Windows stage (tests/winstage).
#pragma once

#include <windows.h>

#include <memory>
#include <string>

namespace wintest {

// The variable's value, or empty when it is unset or longer than Windows allows.
inline std::wstring env(const wchar_t* name) {
    wchar_t buffer[32768];
    const DWORD length = GetEnvironmentVariableW(name, buffer, 32768);
    return length > 0 && length < 32768 ? std::wstring(buffer, length) : std::wstring();
}

inline std::string utf8(const std::wstring& text) {
    if (text.empty()) return {};
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(size, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
    return out;
}

struct HandleCloser {
    void operator()(HANDLE handle) const {
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }
};
// Owns one kernel handle; both null and INVALID_HANDLE_VALUE mean none.
using Handle = std::unique_ptr<void, HandleCloser>;

}  // namespace wintest
