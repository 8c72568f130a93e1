#include "win32.hpp"

#include <bcrypt.h>

#include <algorithm>
#include <memory>
#include <new>

namespace hollowmere {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows text is UTF-16");

namespace {

using GetTempPath2Fn = DWORD(WINAPI*)(DWORD, LPWSTR);

// Calls a "fill this buffer" function that returns the length it needs when
// the buffer is too small, and 0 on failure.
template <class Fill>
std::optional<WString> queryText(Fill fill) {
  std::wstring buffer(MAX_PATH + 1, L'\0');
  for (;;) {
    const DWORD length = fill(static_cast<DWORD>(buffer.size()), buffer.data());
    if (length == 0) return std::nullopt;
    if (length < buffer.size()) return fromWin(buffer.data(), length);
    buffer.assign(length + 1, L'\0');
  }
}

std::uint32_t randomNumber() {
  std::uint32_t number = 0;
  if (BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&number), sizeof number,
                      BCRYPT_USE_SYSTEM_PREFERRED_RNG) >= 0) {
    return number;
  }
  // Without the system's generator the names only need to differ; a taken
  // name makes the caller draw again.
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  return static_cast<std::uint32_t>(counter.QuadPart) * 2654435761u ^ GetCurrentProcessId();
}

// Owns an initialised process/thread attribute list.
class AttributeList {
 public:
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
  std::unique_ptr<unsigned char[]> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
  DWORD error_ = 0;
};

// Copies everything from a pipe's read end into a buffer on its own thread,
// until every holder of the write end has closed it.
class PipeReader {
 public:
  PipeReader(HANDLE readEnd, std::string& buffer) : readEnd_(readEnd), buffer_(buffer) {
    thread_ = Handle{CreateThread(nullptr, 0, &PipeReader::run, this, 0, nullptr)};
    if (!thread_) startError_ = GetLastError();
  }
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;
  // The thread ends only at the end of the pipe: close the write ends first.
  ~PipeReader() { join(); }

  DWORD startError() const { return startError_; }

  // Waits for the end of the pipe; returns the read error, 0 when none.
  DWORD join() {
    if (thread_) {
      WaitForSingleObject(thread_.get(), INFINITE);
      thread_.reset();
    }
    return readError_;
  }

 private:
  static DWORD WINAPI run(void* self) {
    static_cast<PipeReader*>(self)->copy();
    return 0;
  }

  void copy() {
    char chunk[16384];
    for (;;) {
      DWORD got = 0;
      if (!ReadFile(readEnd_, chunk, sizeof chunk, &got, nullptr)) {
        // A broken pipe is the normal end: every writer has closed it.
        const DWORD error = GetLastError();
        if (error != ERROR_BROKEN_PIPE && readError_ == 0) readError_ = error;
        return;
      }
      if (readError_ != 0) continue;  // keep draining so the writer never blocks
      try {
        buffer_.append(chunk, got);
      } catch (const std::bad_alloc&) {
        readError_ = ERROR_NOT_ENOUGH_MEMORY;
      }
    }
  }

  HANDLE readEnd_;
  std::string& buffer_;
  Handle thread_;
  DWORD startError_ = 0;
  DWORD readError_ = 0;
};

}  // namespace

std::wstring win(WView text) { return std::wstring(text.begin(), text.end()); }

WString fromWin(const wchar_t* text, std::size_t length) { return WString(text, text + length); }

std::string systemMessage(std::uint32_t code) {
  constexpr DWORD flags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  for (DWORD language : {static_cast<DWORD>(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)), DWORD{0}}) {
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(flags, nullptr, code, language,
                                        reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (length != 0 && buffer != nullptr) {
      const WString message = fromWin(buffer, length);
      LocalFree(buffer);
      return messageText(message, code);
    }
    if (buffer != nullptr) LocalFree(buffer);
  }
  return messageText(std::nullopt, code);
}

std::string text(const Failure& failure) {
  if (failure.code == 0 && failure.path.empty()) return failure.op;
  return failureText(failure.op, failure.path, systemMessage(failure.code));
}

std::optional<Failure> tempDir(WString& dir) {
  // Looked up at run time: older systems (and Wine 8) lack GetTempPath2W.
  GetTempPath2Fn getTempPath = &GetTempPathW;
  if (HMODULE kernel = GetModuleHandleW(L"kernel32.dll")) {
    if (FARPROC found = GetProcAddress(kernel, "GetTempPath2W")) {
      getTempPath = reinterpret_cast<GetTempPath2Fn>(reinterpret_cast<void (*)()>(found));
    }
  }
  std::optional<WString> path = queryText([&](DWORD size, wchar_t* buffer) { return getTempPath(size, buffer); });
  if (!path) return Failure{"gettemppath", WString(), static_cast<std::uint32_t>(GetLastError())};
  dir = std::move(*path);
  return std::nullopt;
}

WString windowsDir() {
  std::optional<WString> root = queryText([](DWORD size, wchar_t* buffer) {
    return GetEnvironmentVariableW(win(windowsDirVariable).c_str(), buffer, size);
  });
  if (root && !root->empty()) return *root;
  std::optional<WString> system = queryText([](DWORD size, wchar_t* buffer) { return GetSystemWindowsDirectoryW(buffer, size); });
  return system ? *system : WString();
}

std::optional<Failure> makePrivateDir(WView parent, WString& dir) {
  WString tried;
  const NameAttempt last = createUniqueName(
      privateDirAttempts, ERROR_ALREADY_EXISTS, &randomNumber, [&](const WString& name) -> std::uint32_t {
        tried = joinPath({parent, name});
        return CreateDirectoryW(win(tried).c_str(), nullptr) ? 0 : GetLastError();
      });
  if (last.error != 0) return Failure{"mkdir", tried, last.error};
  dir = std::move(tried);
  return std::nullopt;
}

std::optional<Failure> writeNewFile(WView path, std::span<const unsigned char> bytes) {
  Handle file{CreateFileW(win(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (!file) return Failure{"open", WString(path), static_cast<std::uint32_t>(GetLastError())};
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file.get(), bytes.data(), chunk, &written, nullptr)) {
      return Failure{"write", WString(path), static_cast<std::uint32_t>(GetLastError())};
    }
    bytes = bytes.subspan(written);
  }
  if (!file.close()) return Failure{"close", WString(path), static_cast<std::uint32_t>(GetLastError())};
  return std::nullopt;
}

void removeTree(WView dir) {
  const std::wstring root = win(dir);
  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileW((root + L"\\*").c_str(), &entry);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = entry.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring path = root + L"\\" + name;
      const DWORD attributes = entry.dwFileAttributes;
      const bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      if (attributes & FILE_ATTRIBUTE_READONLY) {
        SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
      }
      if (directory && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        removeTree(fromWin(path.data(), path.size()));
      } else if (directory) {
        RemoveDirectoryW(path.c_str());
      } else {
        DeleteFileW(path.c_str());
      }
    } while (FindNextFileW(find, &entry));
    FindClose(find);
  }
  RemoveDirectoryW(root.c_str());
}

ChildRun runChild(WView program, WView commandLine) {
  ChildRun run;
  const auto startFailure = [&](DWORD code) {
    run.start = Failure{"fork/exec", WString(program), static_cast<std::uint32_t>(code)};
    return run;
  };
  const std::wstring application = win(program);
  std::wstring arguments = win(commandLine);  // CreateProcessW may write into it

  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle input{CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (!input) return startFailure(GetLastError());

  HANDLE readHandle = nullptr;
  HANDLE writeHandle = nullptr;
  if (!CreatePipe(&readHandle, &writeHandle, nullptr, 0)) return startFailure(GetLastError());
  Handle readEnd{readHandle};
  Handle writeEnd{writeHandle};
  if (!SetHandleInformation(writeEnd.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
    return startFailure(GetLastError());
  }

  // Inheritance is on, but limited to this list: nothing else the process
  // holds reaches the child. The list must not name a handle twice.
  HANDLE inherited[] = {input.get(), writeEnd.get()};
  AttributeList attributes{1};
  if (attributes.get() == nullptr) return startFailure(attributes.error());
  if (!UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                 sizeof inherited, nullptr, nullptr)) {
    return startFailure(GetLastError());
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  startup.StartupInfo.wShowWindow = SW_HIDE;
  startup.StartupInfo.hStdInput = input.get();
  startup.StartupInfo.hStdOutput = writeEnd.get();
  startup.StartupInfo.hStdError = writeEnd.get();
  startup.lpAttributeList = attributes.get();

  PROCESS_INFORMATION process{};
  DWORD startError = 0;
  {
    // The reader's thread ends only at the end of the pipe, so on every way
    // through this block our own write end is closed before it is joined.
    PipeReader reader{readEnd.get(), run.output};
    if (reader.startError() != 0) {
      startError = reader.startError();
    } else if (!CreateProcessW(application.c_str(), arguments.data(), nullptr, nullptr, TRUE,
                               CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                               nullptr, nullptr, &startup.StartupInfo, &process)) {
      startError = GetLastError();
    }
    // Only the child holds these now, so the pipe ends when the child's side does.
    input.reset();
    writeEnd.reset();

    if (startError == 0) {
      Handle child{process.hProcess};
      CloseHandle(process.hThread);
      DWORD exitCode = 0;
      if (WaitForSingleObject(child.get(), INFINITE) != WAIT_OBJECT_0 ||
          !GetExitCodeProcess(child.get(), &exitCode)) {
        run.wait = Failure{"wait", WString(program), static_cast<std::uint32_t>(GetLastError())};
      }
      run.exitCode = exitCode;
    }
    if (const DWORD readError = reader.join()) {
      run.read = Failure{"read", u"pipe", static_cast<std::uint32_t>(readError)};
    }
  }
  if (startError != 0) {
    run.output.clear();
    return startFailure(startError);
  }
  return run;
}

}  // namespace hollowmere
