/*
 * Carries out the bootstrap's Win32 work: text and environment lookups, the temporary and Windows
 * directories, private directory creation and removal, file writes, copies, renames and SHA-256
 * hashing, and starting child processes. Most queries for text of unknown length share the
 * grow-and-retry helper query_text, and failures come back as a Failure naming the step, the path
 * and the system's code. run_child reads the child's pipe to its end before waiting for the child,
 * and its handle owners close every handle on each return path. start_detached, by contrast, hands
 * the child nothing and returns at once.
 */
#include "win32.hpp"

#include "selfupdate.hpp"

#include <bcrypt.h>

#include <algorithm>
#include <memory>

namespace hm {

// win and from_win copy the text one element at a time between wchar_t and char16_t, which keeps
// the UTF-16 units unchanged only because both types have the same size.
static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows text is UTF-16");

namespace {

using GetTempPath2Fn = DWORD(WINAPI*)(DWORD, LPWSTR);

// How much of the pipe one read takes.
constexpr DWORD kReadChunk = 64 * 1024;

// Calls a "fill this buffer" function that returns the length it needs when
// the buffer is too small, and 0 on failure.
template <class Fill>
std::optional<WString> query_text(Fill fill) {
    // The first try holds MAX_PATH characters and a NUL, which is enough for most paths and
    // values.
    std::wstring buffer(MAX_PATH + 1, L'\0');
    for (;;) {
        const DWORD length = fill(static_cast<DWORD>(buffer.size()), buffer.data());
        // Zero is taken as failure, so a value that is really empty also comes back as nullopt.
        if (length == 0) return std::nullopt;
        // It fits: `length` is the count written, without the NUL.
        if (length < buffer.size()) return from_win(buffer.data(), length);
        // Too small: `length` is the size needed, NUL included. For a 300-character value the call
        // returns 301, the buffer becomes 302, and the next call returns 300.
        buffer.assign(length + 1, L'\0');
    }
}

std::uint32_t random_number() {
    std::uint32_t number = 0;
    // BCryptGenRandom returns an NTSTATUS, where any value of 0 or above is success; with no
    // algorithm handle, the flag selects the system's preferred generator.
    if (BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&number), sizeof number, BCRYPT_USE_SYSTEM_PREFERRED_RNG) >=
        0) {
        return number;
    }
    // Without the system's generator the names only need to differ; a taken
    // name makes the caller draw again.
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    // `*` binds tighter than `^`: the low 32 bits of the counter are multiplied, and the result is
    // then mixed with the process id, so two processes drawing at the same moment still differ.
    return static_cast<std::uint32_t>(counter.QuadPart) * 2654435761u ^ GetCurrentProcessId();
}

// Owns an initialised process/thread attribute list.
class AttributeList {
public:
    // The first call is made only to learn the size the list needs; the second initialises the
    // list in storage of that size. A failure is kept in error_ and leaves get() null, and the
    // caller checks for that.
    explicit AttributeList(DWORD count) {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, count, 0, &size);
        storage_ = std::make_unique<unsigned char[]>(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
        if (InitializeProcThreadAttributeList(list, count, 0, &size)) {
            list_ = list;
        } else {
            error_ = GetLastError();
        }
    }
    AttributeList(const AttributeList&) = delete;
    AttributeList& operator=(const AttributeList&) = delete;
    ~AttributeList() {
        if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
    }

    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }
    DWORD error() const { return error_; }

private:
    // list_ points into these bytes, so it is valid only while storage_ lives.
    std::unique_ptr<unsigned char[]> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
    DWORD error_ = 0;
};

// Owns a FindFirstFileW search.
class FindHandle {
public:
    // FindFirstFileW reports failure as INVALID_HANDLE_VALUE, not null, which is why that is the
    // value checked before FindClose.
    explicit FindHandle(HANDLE find) : find_(find) {}
    FindHandle(const FindHandle&) = delete;
    FindHandle& operator=(const FindHandle&) = delete;
    ~FindHandle() {
        if (find_ != INVALID_HANDLE_VALUE) FindClose(find_);
    }
    HANDLE get() const { return find_; }
    explicit operator bool() const { return find_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE find_;
};

// Closes a BCrypt algorithm provider.
struct CloseAlgorithm {
    // Lets a unique_ptr<void> own a BCRYPT_ALG_HANDLE, which is a pointer to void.
    void operator()(void* algorithm) const { BCryptCloseAlgorithmProvider(algorithm, 0); }
};

// Copies the pipe into `output` until every holder of its write end has
// closed it. Returns the read error, 0 at the pipe's normal end.
DWORD read_to_end(HANDLE read_end, OutputTail& output) {
    // The 64 KiB chunk is taken from the heap and reused for every read; each piece read is handed
    // to OutputTail as it comes.
    auto chunk = std::make_unique<char[]>(kReadChunk);
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(read_end, chunk.get(), kReadChunk, &got, nullptr)) {
            // A broken pipe is the normal end: every writer has closed it.
            const DWORD error = GetLastError();
            return error == ERROR_BROKEN_PIPE ? 0 : error;
        }
        output.append(std::string_view(chunk.get(), got));
    }
}

}  // namespace

// The key is converted once, outside the lambda, because query_text may call the lambda several
// times.
std::optional<WString> environment_variable(WView name) {
    const std::wstring key = win(name);
    return query_text([&](DWORD size, wchar_t* buffer) { return GetEnvironmentVariableW(key.c_str(), buffer, size); });
}

std::wstring win(WView text) { return std::wstring(text.begin(), text.end()); }

WString from_win(const wchar_t* text, std::size_t length) { return WString(text, text + length); }

// US English is tried first and then language 0, which lets the system choose. A message buffer
// that FormatMessageW allocated is freed on both paths, and when neither language has text,
// message_text is given nullopt with the code.
std::string system_message(std::uint32_t code) {
    constexpr DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    for (DWORD language : {static_cast<DWORD>(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)), DWORD{0}}) {
        wchar_t* buffer = nullptr;
        const DWORD length =
            FormatMessageW(flags, nullptr, code, language, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
        if (length != 0 && buffer != nullptr) {
            const WString message = from_win(buffer, length);
            LocalFree(buffer);
            return message_text(message, code);
        }
        if (buffer != nullptr) LocalFree(buffer);
    }
    return message_text(std::nullopt, code);
}

std::string text(const Failure& failure) {
    // A failure with code 0 and no path is only a label, returned as it is; any other failure gets
    // the system's message for its code.
    if (failure.code == 0 && failure.path.empty()) return failure.op;
    return failure_text(failure.op, failure.path, system_message(failure.code));
}

Result<WString> temp_dir() {
    // Looked up at run time: older systems (and Wine 8) lack GetTempPath2W.
    GetTempPath2Fn get_temp_path = &GetTempPathW;
    if (HMODULE kernel = GetModuleHandleW(L"kernel32.dll")) {
        if (FARPROC found = GetProcAddress(kernel, "GetTempPath2W")) {
            get_temp_path = reinterpret_cast<GetTempPath2Fn>(reinterpret_cast<void (*)()>(found));
        }
    }
    std::optional<WString> path = query_text([&](DWORD size, wchar_t* buffer) { return get_temp_path(size, buffer); });
    if (path) return std::move(*path);
    // Saved at once: the environment lookups below would overwrite the last error, and this code
    // is the one reported if they fail too.
    const DWORD error = GetLastError();

    // Both refuse a directory longer than MAX_PATH (error 206) that programs
    // can still use: look where they look.
    const std::optional<WString> variable = temp_dir_from_environment(&environment_variable);
    if (variable) {
        const std::wstring relative = win(*variable);
        // GetFullPathNameW resolves the variable's value against the current directory, so a
        // relative TMP still gives an absolute path.
        std::optional<WString> full = query_text(
            [&](DWORD size, wchar_t* buffer) { return GetFullPathNameW(relative.c_str(), size, buffer, nullptr); });
        if (full) return std::move(*full);
    }
    return Failure{"gettemppath", WString(), static_cast<std::uint32_t>(error)};
}

WString windows_dir() {
    std::optional<WString> root = environment_variable(kWindowsDirVariable);
    // An empty SystemRoot counts as unset. When the system query fails too, the result is an empty
    // string.
    if (root && !root->empty()) return *root;
    std::optional<WString> system =
        query_text([](DWORD size, wchar_t* buffer) { return GetSystemWindowsDirectoryW(buffer, size); });
    return system ? *system : WString();
}

// Each attempt builds a new random name and returns 0 on success or the system's code. `tried` is
// overwritten on every attempt, so it names the directory of the final attempt, and that path is
// reported on success and on failure.
Result<WString> make_private_dir(WView parent) {
    WString tried;
    const NameAttempt last = create_unique_name(
        kPrivateDirAttempts, ERROR_ALREADY_EXISTS, &random_number, [&](const WString& name) -> std::uint32_t {
            tried = join_path({parent, name});
            return CreateDirectoryW(win(api_path(tried)).c_str(), nullptr) ? 0 : GetLastError();
        });
    if (last.error != 0) return Failure{"mkdir", tried, last.error};
    return tried;
}

Result<void> write_new_file(WView path, std::span<const unsigned char> bytes) {
    // CREATE_ALWAYS truncates a file that is already there, so old bytes never survive past the
    // new end.
    Handle file{CreateFileW(win(api_path(path)).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (!file) return Failure{"open", WString(path), static_cast<std::uint32_t>(GetLastError())};
    while (!bytes.empty()) {
        // Each write is capped at 1 GiB so the count fits a DWORD; a partial write just advances
        // the span, and the next write carries on from there.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        if (!WriteFile(file.get(), bytes.data(), chunk, &written, nullptr)) {
            return Failure{"write", WString(path), static_cast<std::uint32_t>(GetLastError())};
        }
        bytes = bytes.subspan(written);
    }
    // The close result is checked because buffered writes can still fail at that point.
    if (!file.close()) return Failure{"close", WString(path), static_cast<std::uint32_t>(GetLastError())};
    return {};
}

// Every failure is ignored, so an entry that cannot be removed only leaves its parent directories
// in place.
void remove_tree(WView dir) {
    const std::wstring root = win(api_path(dir));
    WIN32_FIND_DATAW entry;
    {
        // The inner scope closes the search before RemoveDirectoryW is applied to the root.
        const FindHandle find{FindFirstFileW((root + L"\\*").c_str(), &entry)};
        if (find) {
            do {
                const std::wstring name = entry.cFileName;
                if (name == L"." || name == L"..") continue;
                const std::wstring path = root + L"\\" + name;
                const DWORD attributes = entry.dwFileAttributes;
                const bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
                // DeleteFileW refuses a read-only file, and RemoveDirectoryW a read-only
                // directory, so the attribute is cleared first.
                if (attributes & FILE_ATTRIBUTE_READONLY) {
                    SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
                }
                // Only a real directory is descended into. A directory that is a reparse point (a
                // junction or link) is removed as an entry, so its target is never touched.
                if (directory && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
                    remove_tree(from_win(path.data(), path.size()));
                } else if (directory) {
                    RemoveDirectoryW(path.c_str());
                } else {
                    DeleteFileW(path.c_str());
                }
            } while (FindNextFileW(find.get(), &entry));
        }
    }
    RemoveDirectoryW(root.c_str());
}

WString path_for_child(WView path) {
    // Paths below MAX_PATH pass unchanged; for example, a 300-character path whose 8.3 form has
    // 120 characters is given as that short form.
    if (path.size() < MAX_PATH) return WString(path);
    // The host's own file handling need not accept long paths.
    const std::wstring long_form = win(long_path_form(path));
    const std::optional<WString> short_form =
        query_text([&](DWORD size, wchar_t* buffer) { return GetShortPathNameW(long_form.c_str(), buffer, size); });
    if (short_form) {
        WString plain = without_long_prefix(*short_form);
        if (plain.size() < MAX_PATH) return plain;
    }
    return long_path_form(path);
}

Result<ChildRun> run_child(WView program, WView command_line, const std::u16string& environment) {
    const auto start_failure = [&](DWORD code) {
        return Failure{"fork/exec", WString(program), static_cast<std::uint32_t>(code)};
    };
    const std::wstring application = win(program);
    // Kept as a mutable copy because CreateProcessW needs a writable command line.
    std::wstring arguments = win(command_line);  // CreateProcessW may write into it
    std::wstring block = win(environment);

    // bInheritHandle is TRUE, so the NUL handle can be passed to the child.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle input{CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (!input) return start_failure(GetLastError());

    HANDLE read_handle = nullptr;
    HANDLE write_handle = nullptr;
    // Both pipe ends are created non-inheritable, and only the write end is then made inheritable,
    // so the child never receives the read end.
    if (!CreatePipe(&read_handle, &write_handle, nullptr, 0)) return start_failure(GetLastError());
    Handle read_end{read_handle};
    Handle write_end{write_handle};
    if (!SetHandleInformation(write_end.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
        return start_failure(GetLastError());
    }

    // Inheritance is on, but limited to this list: nothing else the process
    // holds reaches the child. The list must not name a handle twice.
    HANDLE inherited[] = {input.get(), write_end.get()};
    // One attribute: the handle list.
    AttributeList attributes{1};
    if (attributes.get() == nullptr) return start_failure(attributes.error());
    if (!UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited,
                                   nullptr, nullptr)) {
        return start_failure(GetLastError());
    }

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    // stdout and stderr share one write end, so their output arrives in the order it was written.
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    startup.StartupInfo.wShowWindow = SW_HIDE;
    startup.StartupInfo.hStdInput = input.get();
    startup.StartupInfo.hStdOutput = write_end.get();
    startup.StartupInfo.hStdError = write_end.get();
    startup.lpAttributeList = attributes.get();

    // Allocated before the start, so that reading the output cannot run out of memory.
    ChildRun run;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(application.c_str(), arguments.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, block.data(),
                        nullptr, &startup.StartupInfo, &info)) {
        return start_failure(GetLastError());
    }
    // Owning these handles closes them on every return below.
    const Handle process{info.hProcess};
    const Handle thread{info.hThread};

    // Only the child holds these now, so the pipe ends when the child's side
    // does (and that of whatever inherited it). Reading here, before the wait,
    // keeps the child from blocking on a full pipe; no thread is needed.
    input.reset();
    write_end.reset();
    // A read failure is recorded in the run, not returned, because the start itself succeeded.
    if (const DWORD error = read_to_end(read_end.get(), run.output)) {
        run.read = Failure{"read", u"pipe", static_cast<std::uint32_t>(error)};
        // Writers now fail instead of waiting for a reader that has gone.
        read_end.reset();
    }

    DWORD exit_code = 0;
    // When the wait or the exit-code query fails, exit_code stays 0, and run.wait holds the code
    // of the call that failed.
    if (WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0 ||
        !GetExitCodeProcess(process.get(), &exit_code)) {
        run.wait = Failure{"wait", WString(program), static_cast<std::uint32_t>(GetLastError())};
    }
    run.exit_code = exit_code;
    return run;
}

// The command line is the program's path alone, as encode_arg quotes it. With inheritance off and
// no standard handles set, the child gets nothing of this process, and closing the two handles on
// return leaves it running.
Result<void> start_detached(WView program, const std::u16string& environment) {
    const std::wstring application = win(api_path(program));
    std::wstring arguments = win(encode_arg(program));
    std::wstring block = win(environment);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(application.c_str(), arguments.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                        block.data(), nullptr, &startup, &info)) {
        return Failure{"start", WString(program), static_cast<std::uint32_t>(GetLastError())};
    }
    const Handle process{info.hProcess};
    const Handle thread{info.hThread};
    return {};
}

std::vector<WString> environment_entries() {
    std::vector<WString> entries;
    wchar_t* block = GetEnvironmentStringsW();
    if (block == nullptr) return entries;
    // The block is a run of NUL-ended entries followed by one more NUL, so the loop stops at the
    // first empty entry. Every entry the block holds is kept, including ones whose name starts
    // with "=".
    for (const wchar_t* entry = block; *entry != L'\0';) {
        const std::size_t length = wcslen(entry);
        entries.push_back(from_win(entry, length));
        entry += length + 1;
    }
    FreeEnvironmentStringsW(block);
    return entries;
}

Result<WString> module_path() {
    std::wstring buffer(MAX_PATH + 1, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return Failure{"getmodulefilename", WString(), static_cast<std::uint32_t>(GetLastError())};
        // A name that fills the buffer may have been cut off.
        if (length < buffer.size() - 1) {
            // Started by a short (8.3) name, the exe would take "HOLLOW~1" for its stem.
            const std::wstring started(buffer.data(), length);
            const std::optional<WString> full =
                query_text([&](DWORD size, wchar_t* out) { return GetLongPathNameW(started.c_str(), out, size); });
            // When GetLongPathNameW fails, the name as it was started is used; either way it is
            // returned without the long-path prefix.
            return without_long_prefix(full ? *full : from_win(started.data(), started.size()));
        }
        if (buffer.size() > 32768) return Failure{"getmodulefilename", WString(), ERROR_INSUFFICIENT_BUFFER};
        buffer.assign(buffer.size() * 2, L'\0');
    }
}

Result<std::vector<WString>> file_names(WView dir) {
    std::vector<WString> names;
    WIN32_FIND_DATAW entry;
    const FindHandle find{FindFirstFileW(win(api_path(join_path({dir, u"*"}))).c_str(), &entry)};
    if (!find) return Failure{"list", WString(dir), static_cast<std::uint32_t>(GetLastError())};
    do {
        // Folders are skipped, and "." and ".." with them, since both carry the directory
        // attribute.
        if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            names.push_back(from_win(entry.cFileName, wcslen(entry.cFileName)));
    } while (FindNextFileW(find.get(), &entry));
    return names;
}

// Any failure to read the attributes, such as access denied, counts as absent.
bool path_exists(WView path) { return GetFileAttributesW(win(api_path(path)).c_str()) != INVALID_FILE_ATTRIBUTES; }

Result<std::string> file_sha256(WView path, std::uint64_t size_limit) {
    const auto failure = [&](const char* op, DWORD code) {
        return Failure{op, WString(path), static_cast<std::uint32_t>(code)};
    };
    // Shared for writing and deleting too: a reader must not stop the
    // program that holds it from finishing its work.
    Handle file{CreateFileW(win(api_path(path)).c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_FLAG_SEQUENTIAL_SCAN, nullptr)};
    if (!file) return failure("open", GetLastError());
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file.get(), &size)) return failure("size", GetLastError());
    // The size is checked before any byte is read, so a file over the limit (64 MiB for staged
    // exes) costs no reading.
    if (static_cast<std::uint64_t>(size.QuadPart) > size_limit) return failure("size", ERROR_FILE_TOO_LARGE);

    // Opened per call: it runs at most twice a start, and Windows 7 has no
    // ready-made algorithm handles.
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    // BCrypt calls return an NTSTATUS, where a negative value is failure; each failure is reported
    // as a Win32 code under the step "hash".
    if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0) {
        return failure("hash", ERROR_NOT_SUPPORTED);
    }
    const std::unique_ptr<void, CloseAlgorithm> algorithm_owner{algorithm};
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) < 0) return failure("hash", ERROR_NOT_SUPPORTED);
    // Declared after algorithm_owner, so the hash is destroyed before its provider is closed.
    const std::unique_ptr<void, decltype(&BCryptDestroyHash)> hash_owner{hash, &BCryptDestroyHash};
    auto chunk = std::make_unique<unsigned char[]>(kReadChunk);
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file.get(), chunk.get(), kReadChunk, &got, nullptr)) return failure("read", GetLastError());
        // A synchronous read that succeeds with zero bytes means end of file.
        if (got == 0) break;
        if (BCryptHashData(hash, chunk.get(), got, 0) < 0) return failure("hash", ERROR_INVALID_DATA);
    }
    // SHA-256 gives 32 bytes, which hex_text turns into the 64 characters of kShaHexLength.
    unsigned char digest[32];
    if (BCryptFinishHash(hash, digest, sizeof digest, 0) < 0) return failure("hash", ERROR_INVALID_DATA);
    return hex_text(digest);
}

Result<void> copy_file(WView from, WView to) {
    // FALSE lets the copy overwrite an existing `to`.
    if (!CopyFileW(win(api_path(from)).c_str(), win(api_path(to)).c_str(), FALSE)) {
        return Failure{"copy", WString(to), static_cast<std::uint32_t>(GetLastError())};
    }
    return {};
}

Result<void> move_file(WView from, WView to, bool replace) {
    // MOVEFILE_WRITE_THROUGH makes the call return only once the rename has been flushed to disk.
    const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
    if (!MoveFileExW(win(api_path(from)).c_str(), win(api_path(to)).c_str(), flags)) {
        return Failure{"rename", WString(from), static_cast<std::uint32_t>(GetLastError())};
    }
    return {};
}

Result<void> delete_file(WView path) {
    if (!DeleteFileW(win(api_path(path)).c_str())) {
        return Failure{"delete", WString(path), static_cast<std::uint32_t>(GetLastError())};
    }
    return {};
}

void wait_for_process(std::uint32_t pid, std::uint32_t ms) {
    // Only SYNCHRONIZE is asked for; OpenProcess fails for a process that has already gone, and
    // the function then returns at once.
    const Handle process{OpenProcess(SYNCHRONIZE, FALSE, pid)};
    if (process) WaitForSingleObject(process.get(), ms);
}

}  // namespace hm
