// Looks at the launcher's window as Windows sees it and works it by window
// messages, never by screen coordinates or pixels. Every command writes its
// findings as UTF-8 "key=value" lines to RESULTFILE (Wine's exit code keeps
// only 8 bits, and a file cannot hang on a pipe that wineserver holds open).
//
//   inspector RESULTFILE window TIMEOUT_MS     wait for the window; its title, frame, client size, focus
//   inspector RESULTFILE controls              one "control=" line per child window, in z-order
//   inspector RESULTFILE text NAME             the text of the control of that name
//   inspector RESULTFILE wait-text NAME TEXT TIMEOUT_MS   until that control reads TEXT (prefix match with TEXT*)
//   inspector RESULTFILE set-text NAME TEXT    WM_SETTEXT, as typing would leave it
//   inspector RESULTFILE click NAME            BM_CLICK, posted: returns while the click runs
//   inspector RESULTFILE fits NAME FACE POINTS WEIGHT   whether the control's text, word-wrapped at its width
//                                              in that font, fits its height (as a label draws it)
//   inspector RESULTFILE close                 the close box (WM_SYSCOMMAND SC_CLOSE), posted
//   inspector RESULTFILE key tab|enter         the key pressed and released on the control with the
//                                              focus, posted (through the window's message loop, as typed)
//   inspector RESULTFILE box TIMEOUT_MS        wait for a message box of the launcher; caption, text, buttons
//   inspector RESULTFILE press BUTTONTEXT      BM_CLICK on that button of the message box
//   inspector RESULTFILE gone TIMEOUT_MS       wait until the window has gone
//   inspector RESULTFILE hold FILE STOPFILE TIMEOUT_MS   keep FILE open (read sharing only) until STOPFILE exists
//   inspector RESULTFILE spawn-inheriting PROGRAM        start PROGRAM with an inheritable pipe (a control case)
//   inspector RESULTFILE exes-gone FOLDER TIMEOUT_MS     wait until no process runs a program from FOLDER;
//                                              the ids of those still running
//
// NAME is the control's Windows Forms name (its Name property), which it keeps
// wherever the layout puts it; "#N" is the N-th control in z-order. A control
// line: control=CLASS|NAME|x,y,w,h|enabled|visible|progress|TEXT, where
// progress is "position/minimum-maximum" for a progress bar and "-" otherwise,
// and NAME is empty for a control the script leaves unnamed.
// (A check box's state cannot be read: Windows Forms draws check boxes itself,
// so BM_GETCHECK knows nothing, and Wine 8 does not marshal the accessibility
// object to another process. The tests read it from the settings file and the
// client's arguments instead.)
#include <windows.h>
#include <commctrl.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <cstdlib>
#include <cwchar>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "wintest.hpp"

namespace {

using wintest::Handle;
using wintest::utf8;

const wchar_t* const windowTitle = L"HOLLOWMERE 4.8  |  LAUNCHER";
// A window that answers no message for this long counts as hung.
constexpr UINT messageTimeoutMs = 10000;
constexpr DWORD pollMs = 100;

// One line per value: line ends in a text would break the format.
std::string oneLine(const std::wstring& text) {
    std::string out = utf8(text);
    for (std::size_t i = 0; (i = out.find_first_of("\r\n", i)) != std::string::npos;) {
        out.replace(i, 1, out[i] == '\r' ? "\\r" : "\\n");
    }
    return out;
}

class Result {
public:
    explicit Result(std::wstring path) : path_(std::move(path)) {}
    void add(const std::string& key, const std::string& value) { text_ += key + "=" + value + "\n"; }
    bool write() const {
        const std::wstring temporary = path_ + L".tmp";
        Handle file(
            CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (file.get() == INVALID_HANDLE_VALUE) return false;
        DWORD written = 0;
        const bool ok = WriteFile(file.get(), text_.data(), static_cast<DWORD>(text_.size()), &written, nullptr) &&
                        written == text_.size();
        file.reset();
        return ok && MoveFileExW(temporary.c_str(), path_.c_str(), MOVEFILE_REPLACE_EXISTING);
    }

private:
    std::wstring path_;
    std::string text_;
};

std::wstring className(HWND window) {
    wchar_t name[256] = {};
    const int length = GetClassNameW(window, name, 256);
    return std::wstring(name, length > 0 ? length : 0);
}

// WM_GETTEXT, not GetWindowText: for a window of another process the latter
// returns only the caption stored by the system, not an edit box's contents.
std::optional<std::wstring> windowText(HWND window) {
    DWORD_PTR length = 0;
    if (!SendMessageTimeoutW(window, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, messageTimeoutMs, &length)) {
        return std::nullopt;
    }
    std::wstring text(length + 1, L'\0');
    DWORD_PTR copied = 0;
    if (!SendMessageTimeoutW(window, WM_GETTEXT, length + 1, reinterpret_cast<LPARAM>(text.data()), SMTO_ABORTIFHUNG,
                             messageTimeoutMs, &copied)) {
        return std::nullopt;
    }
    text.resize(copied);
    return text;
}

HWND findLauncher() {
    HWND found = nullptr;
    EnumWindows(
        [](HWND window, LPARAM out) -> BOOL {
            wchar_t title[128] = {};
            GetWindowTextW(window, title, 128);
            if (IsWindowVisible(window) && wcscmp(title, windowTitle) == 0) {
                *reinterpret_cast<HWND*>(out) = window;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found;
}

HWND waitFor(HWND (*find)(), DWORD timeoutMs) {
    const ULONGLONG end = GetTickCount64() + timeoutMs;
    for (;;) {
        if (HWND window = find()) return window;
        if (GetTickCount64() >= end) return nullptr;
        Sleep(pollMs);
    }
}

// Direct children of the window, in z-order (Windows Forms adds them in creation order).
std::vector<HWND> children(HWND parent) {
    std::vector<HWND> out;
    for (HWND child = GetWindow(parent, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT)) {
        out.push_back(child);
    }
    return out;
}

RECT clientBounds(HWND parent, HWND child) {
    RECT rect{};
    GetWindowRect(child, &rect);
    MapWindowPoints(HWND_DESKTOP, parent, reinterpret_cast<POINT*>(&rect), 2);
    return rect;
}

std::string bounds(const RECT& rect) {
    return std::to_string(rect.left) + "," + std::to_string(rect.top) + "," + std::to_string(rect.right - rect.left) +
           "," + std::to_string(rect.bottom - rect.top);
}

// A buffer in another process, for a message whose answer the receiver writes
// into its own memory.
class ForeignBuffer {
public:
    ForeignBuffer(DWORD process, SIZE_T bytes)
        : process_(OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, process)),
          bytes_(bytes) {
        if (process_)
            memory_ = VirtualAllocEx(process_.get(), nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    }
    ~ForeignBuffer() {
        if (memory_ != nullptr) VirtualFreeEx(process_.get(), memory_, 0, MEM_RELEASE);
    }
    ForeignBuffer(const ForeignBuffer&) = delete;
    ForeignBuffer& operator=(const ForeignBuffer&) = delete;

    void* address() const { return memory_; }
    bool read(void* into) const {
        SIZE_T got = 0;
        return memory_ != nullptr && ReadProcessMemory(process_.get(), memory_, into, bytes_, &got) && got == bytes_;
    }

private:
    Handle process_;
    SIZE_T bytes_;
    void* memory_ = nullptr;
};

// The names Windows Forms gives out: a control answers the registered message
// WM_GETCONTROLNAME (wParam: room in characters, lParam: a buffer in its own
// process) with its Name, as test tools read it. Any other window answers 0.
class FormsNames {
public:
    explicit FormsNames(HWND window)
        : message_(RegisterWindowMessageW(L"WM_GETCONTROLNAME")), buffer_(processOf(window), room * sizeof(wchar_t)) {}

    std::wstring of(HWND control) const {
        DWORD_PTR answer = 0;
        if (message_ == 0 || buffer_.address() == nullptr ||
            !SendMessageTimeoutW(control, message_, room, reinterpret_cast<LPARAM>(buffer_.address()), SMTO_ABORTIFHUNG,
                                 messageTimeoutMs, &answer) ||
            answer == 0 || answer > room) {
            return {};
        }
        std::wstring name(room, L'\0');
        if (!buffer_.read(name.data())) return {};
        name.resize(wcsnlen(name.c_str(), room));
        return name;
    }

private:
    // Longer than any name the script gives.
    static constexpr SIZE_T room = 256;
    static DWORD processOf(HWND window) {
        DWORD process = 0;
        GetWindowThreadProcessId(window, &process);
        return process;
    }
    UINT message_;
    ForeignBuffer buffer_;
};

// A control by its name, or by "#N": the N-th child in z-order, which is
// creation order (for the decoration, which the script leaves unnamed).
HWND findControl(HWND window, const std::wstring& id) {
    const std::vector<HWND> all = children(window);
    if (id.size() > 1 && id[0] == L'#') {
        wchar_t* end = nullptr;
        const unsigned long place = std::wcstoul(id.c_str() + 1, &end, 10);
        return *end == L'\0' && place >= 1 && place <= all.size() ? all[place - 1] : nullptr;
    }
    const FormsNames names(window);
    for (HWND child : all) {
        if (names.of(child) == id) return child;
    }
    return nullptr;
}

std::string controlLine(HWND window, HWND child, const FormsNames& names) {
    const std::wstring name = className(child);
    std::string progress = "-";
    DWORD_PTR value = 0;
    if (name.find(L".msctls_progress32.") != std::wstring::npos) {
        DWORD_PTR low = 0, high = 0;
        SendMessageTimeoutW(child, PBM_GETPOS, 0, 0, SMTO_ABORTIFHUNG, messageTimeoutMs, &value);
        SendMessageTimeoutW(child, PBM_GETRANGE, TRUE, 0, SMTO_ABORTIFHUNG, messageTimeoutMs, &low);
        SendMessageTimeoutW(child, PBM_GETRANGE, FALSE, 0, SMTO_ABORTIFHUNG, messageTimeoutMs, &high);
        progress = std::to_string(value) + "/" + std::to_string(low) + "-" + std::to_string(high);
    }
    return utf8(name) + "|" + utf8(names.of(child)) + "|" + bounds(clientBounds(window, child)) + "|" +
           (IsWindowEnabled(child) ? "1" : "0") + "|" + (IsWindowVisible(child) ? "1" : "0") + "|" + progress + "|" +
           oneLine(windowText(child).value_or(L"<no answer>"));
}

DWORD launcherProcess(HWND window) {
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    return process;
}

// A message box is a dialog (#32770) of the launcher's process with a static
// text of id 0xFFFF; the folder dialog has none.
HWND findBox() {
    HWND launcher = findLauncher();
    if (launcher == nullptr) return nullptr;
    struct Search {
        DWORD process;
        HWND found;
    } search{launcherProcess(launcher), nullptr};
    EnumWindows(
        [](HWND window, LPARAM data) -> BOOL {
            auto* s = reinterpret_cast<Search*>(data);
            DWORD process = 0;
            GetWindowThreadProcessId(window, &process);
            if (process == s->process && IsWindowVisible(window) && className(window) == L"#32770" &&
                GetDlgItem(window, 0xFFFF) != nullptr) {
                s->found = window;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// The ids of the processes whose program lies in FOLDER (a trailing '\\'
// included), by the path each was started from: an exe that renamed itself
// afterwards still counts.
std::vector<DWORD> processesIn(const std::wstring& folder) {
    std::vector<DWORD> found;
    Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (snapshot.get() == INVALID_HANDLE_VALUE) return found;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
        Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID));
        if (process.get() == nullptr) continue;
        wchar_t image[MAX_PATH * 2] = {};
        DWORD length = MAX_PATH * 2;
        if (!QueryFullProcessImageNameW(process.get(), 0, image, &length)) continue;
        const std::wstring path(image, length);
        if (path.size() > folder.size() && CompareStringOrdinal(path.c_str(), static_cast<int>(folder.size()),
                                                                folder.c_str(), static_cast<int>(folder.size()),
                                                                TRUE) == CSTR_EQUAL &&
            path.find(L'\\', folder.size()) == std::wstring::npos) {
            found.push_back(entry.th32ProcessID);
        }
    }
    return found;
}

bool fileExists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

int run(int argc, wchar_t** argv, Result& result) {
    if (argc < 3) return 2;
    const std::wstring command = argv[2];
    const DWORD timeout = argc > 3 ? static_cast<DWORD>(std::wcstoul(argv[argc - 1], nullptr, 10)) : 0;

    if (command == L"hold" && argc == 6) {
        // Read sharing only, as a running game or a virus scanner keeps a file:
        // nobody may write, rename or delete it meanwhile.
        Handle file(CreateFileW(argv[3], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
        result.add("held", file.get() != INVALID_HANDLE_VALUE ? "1" : "0");
        result.write();
        const ULONGLONG end = GetTickCount64() + timeout;
        while (!fileExists(argv[4]) && GetTickCount64() < end) Sleep(pollMs);
        result.add("released", "1");
        return 0;
    }
    if (command == L"spawn-inheriting" && argc == 4) {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE read = nullptr, write = nullptr;
        if (!CreatePipe(&read, &write, &inherit, 0)) return 1;
        Handle readOwner(read), writeOwner(write);
        std::wstring line = L"\"" + std::wstring(argv[3]) + L"\"";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        const bool started =
            CreateProcessW(argv[3], line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info);
        result.add("started", started ? "1" : "0");
        if (started) {
            Handle process(info.hProcess), thread(info.hThread);
            writeOwner.reset();
            result.add("waited", WaitForSingleObject(process.get(), 60000) == WAIT_OBJECT_0 ? "1" : "0");
        }
        return 0;
    }

    if (command == L"exes-gone" && argc == 5) {
        std::wstring folder = argv[3];
        if (folder.empty() || folder.back() != L'\\') folder += L'\\';
        const ULONGLONG end = GetTickCount64() + timeout;
        std::vector<DWORD> running = processesIn(folder);
        while (!running.empty() && GetTickCount64() < end) {
            Sleep(pollMs);
            running = processesIn(folder);
        }
        std::string ids;
        for (DWORD id : running) ids += (ids.empty() ? "" : ",") + std::to_string(id);
        result.add("gone", running.empty() ? "1" : "0");
        result.add("running", ids);
        return 0;
    }

    if (command == L"box" || command == L"press") {
        HWND box = waitFor(findBox, command == L"box" ? timeout : 0);
        result.add("found", box != nullptr ? "1" : "0");
        if (box == nullptr) return 1;
        wchar_t caption[256] = {};
        GetWindowTextW(box, caption, 256);
        result.add("caption", oneLine(caption));
        result.add("text", oneLine(windowText(GetDlgItem(box, 0xFFFF)).value_or(L"")));
        std::string buttons;
        HWND pressed = nullptr;
        for (HWND child : children(box)) {
            if (className(child) != L"Button" || !IsWindowVisible(child)) continue;
            const std::wstring label = windowText(child).value_or(L"");
            buttons += (buttons.empty() ? "" : ",") + oneLine(label);
            if (command == L"press" && argc == 4 && label == argv[3]) pressed = child;
        }
        result.add("buttons", buttons);
        if (command == L"press") {
            result.add("pressed", pressed != nullptr ? "1" : "0");
            if (pressed == nullptr) return 1;
            PostMessageW(pressed, BM_CLICK, 0, 0);
        }
        return 0;
    }

    if (command == L"gone") {
        const ULONGLONG end = GetTickCount64() + timeout;
        while (findLauncher() != nullptr && GetTickCount64() < end) Sleep(pollMs);
        result.add("gone", findLauncher() == nullptr ? "1" : "0");
        return 0;
    }

    HWND window = waitFor(findLauncher, command == L"window" ? timeout : 0);
    result.add("found", window != nullptr ? "1" : "0");
    if (window == nullptr) return 1;

    if (command == L"window") {
        RECT outer{}, client{};
        GetWindowRect(window, &outer);
        GetClientRect(window, &client);
        result.add("title", oneLine(windowText(window).value_or(L"")));
        result.add("outer", bounds(outer));
        result.add("client", std::to_string(client.right) + "," + std::to_string(client.bottom));
        const LONG style = GetWindowLongW(window, GWL_STYLE);
        result.add("maximizebox", (style & WS_MAXIMIZEBOX) ? "1" : "0");
        result.add("minimizebox", (style & WS_MINIMIZEBOX) ? "1" : "0");
        result.add("sizable", (style & WS_THICKFRAME) ? "1" : "0");
        GUITHREADINFO thread{};
        thread.cbSize = sizeof thread;
        if (GetGUIThreadInfo(GetWindowThreadProcessId(window, nullptr), &thread) && thread.hwndFocus != nullptr) {
            result.add("focus", bounds(clientBounds(window, thread.hwndFocus)));
            result.add("focusname", utf8(FormsNames(window).of(thread.hwndFocus)));
        }
        return 0;
    }
    if (command == L"controls") {
        const FormsNames names(window);
        for (HWND child : children(window)) result.add("control", controlLine(window, child, names));
        return 0;
    }

    if (command == L"close") {
        result.add("posted", PostMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0) ? "1" : "0");
        return 0;
    }
    if (command == L"key" && argc == 4) {
        const std::wstring name = argv[3];
        const UINT key = name == L"tab" ? VK_TAB : name == L"enter" ? VK_RETURN : 0;
        if (key == 0) return 2;
        GUITHREADINFO thread{};
        thread.cbSize = sizeof thread;
        if (!GetGUIThreadInfo(GetWindowThreadProcessId(window, nullptr), &thread) || thread.hwndFocus == nullptr) return 1;
        const LPARAM scan = static_cast<LPARAM>(MapVirtualKeyW(key, MAPVK_VK_TO_VSC)) << 16;
        const bool posted = PostMessageW(thread.hwndFocus, WM_KEYDOWN, key, scan | 1) &&
                            PostMessageW(thread.hwndFocus, WM_KEYUP, key, scan | 1 | (1LL << 30) | (1LL << 31));
        result.add("posted", posted ? "1" : "0");
        return 0;
    }

    if (argc < 4) return 2;
    HWND control = findControl(window, argv[3]);
    result.add("control", control != nullptr ? "1" : "0");
    if (control == nullptr) return 1;

    if (command == L"text") {
        result.add("text", oneLine(windowText(control).value_or(L"<no answer>")));
        return 0;
    }
    if (command == L"wait-text" && argc == 6) {
        std::wstring wanted = argv[4];
        const bool prefix = !wanted.empty() && wanted.back() == L'*';
        if (prefix) wanted.pop_back();
        const ULONGLONG end = GetTickCount64() + timeout;
        std::wstring seen;
        for (;;) {
            seen = windowText(control).value_or(L"<no answer>");
            if (prefix ? seen.starts_with(wanted) : seen == wanted) break;
            if (GetTickCount64() >= end) break;
            Sleep(pollMs);
        }
        result.add("text", oneLine(seen));
        result.add("matched", (prefix ? seen.starts_with(wanted) : seen == wanted) ? "1" : "0");
        return 0;
    }
    if (command == L"set-text" && argc == 5) {
        DWORD_PTR done = 0;
        const bool ok = SendMessageTimeoutW(control, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(argv[4]), SMTO_ABORTIFHUNG,
                                            messageTimeoutMs, &done);
        result.add("set", ok && done ? "1" : "0");
        return 0;
    }
    if (command == L"fits" && argc == 7) {
        // The font is made here from the layout's name and size: a font handle of
        // another process is no use in this one.
        const RECT rect = clientBounds(window, control);
        HDC screen = GetDC(nullptr);
        const int height =
            -MulDiv(static_cast<int>(std::wcstol(argv[5], nullptr, 10)), GetDeviceCaps(screen, LOGPIXELSY), 72);
        HFONT font = CreateFontW(height, 0, 0, 0, static_cast<int>(std::wcstol(argv[6], nullptr, 10)), FALSE, FALSE,
                                 FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                                 DEFAULT_PITCH, argv[4]);
        HGDIOBJ old = SelectObject(screen, font);
        const std::wstring text = windowText(control).value_or(L"");
        RECT needed{0, 0, rect.right - rect.left, 0};
        DrawTextW(screen, text.c_str(), static_cast<int>(text.size()), &needed,
                  DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX);
        SelectObject(screen, old);
        DeleteObject(font);
        ReleaseDC(nullptr, screen);
        result.add("needed", std::to_string(needed.right) + "x" + std::to_string(needed.bottom));
        result.add("fits",
                   needed.right <= rect.right - rect.left && needed.bottom <= rect.bottom - rect.top ? "1" : "0");
        return 0;
    }
    if (command == L"click") {
        result.add("enabled", IsWindowEnabled(control) ? "1" : "0");
        result.add("posted", PostMessageW(control, BM_CLICK, 0, 0) ? "1" : "0");
        return 0;
    }
    return 2;
}

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == nullptr || argc < 3) return 2;
    Result result(argv[1]);
    const int status = run(argc, argv, result);
    result.add("status", std::to_string(status));
    const bool written = result.write();
    LocalFree(argv);
    return written ? status : 3;
}
