/*
 * Keeps the publisher's store on disk: a root folder holding launcher/, with blobs in
 * launcher/files named by their SHA-256, the served manifest and its signature, the staged and
 * serial files that are not served, and copies of past manifests in launcher/manifests.
 * Store::open opens each folder as a descriptor once, and later calls work relative to those
 * descriptors with *at calls that do not follow a symlink at the final name. Every new file is
 * written under a temporary name, given a fixed mode, synced when needed, then renamed into place,
 * so a reader sees either the old file or the whole new one. A flock on a file in the root keeps
 * runs apart, and prune and temporaries clear what runs leave behind.
 */
#include "store.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <initializer_list>
#include <sys/file.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

#include "limits.hpp"
#include "manifest.hpp"
#include "signature.hpp"

namespace hm {

namespace {

// Lives in the output folder itself. Only the flock on it is used here, never its contents.
constexpr const char* kLockName = ".hm-publish.lock";
// How much of the lock holder's command line a message quotes.
constexpr std::size_t kHolderCommandChars = 120;
// What lock_holder reports when no PID holding the lock can be found in /proc/locks.
constexpr const char* kHolderUnseen = "its process cannot be seen";
// Modes of what the store writes, whatever the umask: nginx reads the store as
// its own worker user, and a file or folder that user cannot reach is a 403
// for every player.
constexpr mode_t kFileMode = 0644;
constexpr mode_t kFolderMode = 0755;
constexpr const char* kManifestName = "manifest.json";
// Beside the manifest, served with it; see signature.hpp.
constexpr const char* kSignatureName = "manifest.json.sig";
// Not served: the next manifest while it waits for an offline signature.
constexpr const char* kStagedName = "staged.json";
// The staged manifest of a rollback. put_staged leaves at most one of the two staged files behind,
// and read_staged looks at staged.json first.
constexpr const char* kStagedRollbackName = "staged-rollback.json";
// Not served: every serial handed out (ledger.hpp).
constexpr const char* kSerialsName = "serials.json";
// Kept copies are named from the UTC time, the serial and the version, and end in kKeptSuffix.
constexpr const char* kKeptFolder = "manifests";
constexpr std::string_view kKeptSuffix = ".json";
// Marks a rollback's copy; '+' is never part of a version's name part.
constexpr std::string_view kRollbackMark = "+rollback-";
// How much of the version text goes into a kept manifest's name.
constexpr std::size_t kVersionInName = 64;
// Temporary names are this prefix, random_hex16's text and kTempSuffix. is_store_temp_name matches
// on prefix and suffix alone, so leftovers are found in every folder. The leading dot keeps them
// apart from blob names.
constexpr std::string_view kTempPrefix = ".hm-publish-";
constexpr std::string_view kTempSuffix = ".tmp";
// Below this size the per-call cost of the read-ahead and write-back hints
// outweighs what they save.
constexpr std::uint64_t kEarlyWriteback = 1u << 20;
// How much of a large copy to gather before handing it to the disk.
constexpr std::uint64_t kWritebackStep = 8u << 20;

// Deletes a temporary file on every way out unless it was renamed into place.
class TempFile {
public:
    // Holds dir_fd without owning it, so the folder's descriptor must stay open until this object
    // is gone.
    TempFile(int dir_fd, std::string name) : dir_fd_(dir_fd), name_(std::move(name)) {}
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        // Removes by name in the folder, and any failure is ignored. A file that place already
        // renamed is not touched, because keep() has disarmed this.
        if (armed_) ::unlinkat(dir_fd_, name_.c_str(), 0);
    }
    const std::string& name() const { return name_; }
    void keep() { armed_ = false; }

private:
    int dir_fd_;
    std::string name_;
    // Stays true until keep(). write_new_file calls keep only once place has succeeded.
    bool armed_ = true;
};

// Loops because write may take only part of the buffer. For example, for 10 bytes, a write of 4 is
// followed by one of 6. EINTR is retried. Returns 0 or the errno. A write that reports 0 bytes
// becomes EIO, so the loop cannot spin forever.
int write_through(StoreIo& io, int fd, const unsigned char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = io.write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

// Every file of the store comes about the same way: a fresh temporary name in
// the folder it belongs to, created exclusively, filled by `fill`, made durable
// when `sync` asks for it, then moved to its real name by `place`. Whatever
// fails on the way, the temporary file goes. `write_failure` is what a failed
// write or sync reports, with the errno filled in.
std::optional<IoError> write_new_file(StoreIo& io, int dir_fd, const std::filesystem::path& dir_shown, bool sync,
                                      const IoError& write_failure,
                                      const std::function<std::optional<IoError>(int fd)>& fill,
                                      const std::function<std::optional<IoError>(const std::string& temp)>& place) {
    // O_EXCL below makes creation fail rather than reuse a file that already has this name.
    TempFile temp(dir_fd, std::string(kTempPrefix) + random_hex16() + std::string(kTempSuffix));
    Fd out(::openat(dir_fd, temp.name().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode));
    if (!out.valid()) return IoError{"cannot create", (dir_shown / temp.name()).string(), errno};
    // The mode given to openat is cut down by the umask. Under umask 077 it would come out as
    // 0600, which nginx's worker user cannot read.
    if (::fchmod(out.get(), kFileMode) != 0)
        return IoError{"cannot set the mode of", (dir_shown / temp.name()).string(), errno};
    // On any failure from here on, the TempFile destructor removes the half-written file.
    if (auto e = fill(out.get())) return e;
    if (sync)
        if (const int e = io.sync_file(out.get()); e != 0) return IoError{write_failure.what, write_failure.path, e};
    out.reset();
    if (auto e = place(temp.name())) return e;
    // Disarmed only after place succeeds. If place fails, the temporary is unlinked on return.
    temp.keep();
    return std::nullopt;
}

// The writer of a whole text, for write_new_file.
auto text_writer(StoreIo& io, std::string_view text, IoError failure) {
    // Captures io by reference and text as a view. The returned writer must run while both still
    // live, which write_new_file does before it returns.
    return [&io, text, failure = std::move(failure)](int fd) -> std::optional<IoError> {
        if (const int e = write_through(io, fd, reinterpret_cast<const unsigned char*>(text.data()), text.size());
            e != 0)
            return IoError{failure.what, failure.path, e};
        return std::nullopt;
    };
}

// The modification time for a new manifest and its signature: now, but at
// least one whole second past each file it replaces, so that validators made
// from whole seconds (nginx's ETag and Last-Modified) change with every
// publication, however quickly two follow each other.
timespec publication_time(int dir_fd, std::initializer_list<const char*> replaced) {
    // Sub-second parts are dropped. Example: now is 1000.7 s and the old manifest's mtime is
    // 1000.2 s, so the result is 1001. If an earlier quick publication already stamped 1001, the
    // result is 1002. A replaced file that does not exist is skipped, because fstatat fails.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    timespec t{now.tv_sec, 0};
    for (const char* name : replaced) {
        struct stat st {};
        if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_mtim.tv_sec >= t.tv_sec)
            t.tv_sec = st.st_mtim.tv_sec + 1;
    }
    return t;
}

// text_writer, then the file's access and modification time set to `when`.
auto stamped_writer(StoreIo& io, std::string_view text, IoError failure, timespec when) {
    // The time is set after the text is written, because writing updates the mtime and would undo
    // an earlier futimens.
    return [writer = text_writer(io, text, failure), failure, when](int fd) -> std::optional<IoError> {
        if (auto e = writer(fd)) return e;
        const timespec times[2] = {when, when};
        if (::futimens(fd, times) != 0) return IoError{"cannot set the time of", failure.path, errno};
        return std::nullopt;
    };
}

// Finds each name in the folder open as `dir_fd` that `doomed` picks, records
// it as `prefix` + name with its bytes, and with `remove` removes it; stops at
// the first failure.
std::optional<IoError> remove_each(int dir_fd, const std::filesystem::path& dir_shown, const std::string& prefix,
                                   const std::function<bool(const std::string&)>& doomed, bool remove,
                                   std::vector<std::string>& found, std::uint64_t& bytes) {
    // Names and sizes are recorded even when `remove` is false, which is how a dry run reports.
    // The size is read before removal. A file whose fstatat fails is still listed and removed, but
    // adds no bytes.
    std::vector<std::string> names;
    if (const int e = list_folder(dir_fd, names); e != 0) return IoError{"cannot read folder", dir_shown.string(), e};
    for (const auto& name : names) {
        if (!doomed(name)) continue;
        struct stat st {};
        if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            bytes += static_cast<std::uint64_t>(st.st_size);
        if (remove && ::unlinkat(dir_fd, name.c_str(), 0) != 0)
            return IoError{"cannot remove", (dir_shown / name).string(), errno};
        found.push_back(prefix + name);
    }
    return std::nullopt;
}

// With `create`, an existing folder (EEXIST) is accepted. The open uses O_DIRECTORY and
// O_NOFOLLOW, so a plain file or a symlink under `name` fails. On success err is 0. On failure an
// invalid Fd is returned with err set.
Fd open_or_make_dir(int parent_fd, const char* name, bool create, int& err) {
    bool made = false;
    if (create) {
        made = ::mkdirat(parent_fd, name, kFolderMode) == 0;
        if (!made && errno != EEXIST) {
            err = errno;
            return Fd();
        }
    }
    Fd fd(::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    err = fd.valid() ? 0 : errno;
    // A folder made here gets its mode as it is, not less the umask.
    if (made && fd.valid() && ::fchmod(fd.get(), kFolderMode) != 0) {
        err = errno;
        return Fd();
    }
    return fd;
}

// Makes `dir` and every missing folder above it, each with kFolderMode.
std::optional<IoError> make_folders(const std::filesystem::path& dir) {
    // Walks upward until a path exists, or until stat fails for a reason other than ENOENT. Then
    // it creates the missing folders from the top down. Example: with /srv present, /srv/a/b
    // collects [/srv/a/b, /srv/a] and creates /srv/a first.
    std::vector<std::filesystem::path> missing;
    for (std::filesystem::path p = dir; !p.empty(); p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0 || errno != ENOENT) break;
        missing.push_back(p);
        // Stops at the root, whose parent is itself. A relative path ends when parent_path becomes
        // empty.
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // EEXIST is accepted in case another process made the folder meanwhile. The chmod still
        // follows, so the folder gets kFolderMode either way.
        if (::mkdir(it->c_str(), kFolderMode) != 0 && errno != EEXIST)
            return IoError{"cannot create folder", it->string(), errno};
        if (::chmod(it->c_str(), kFolderMode) != 0) return IoError{"cannot set the mode of", it->string(), errno};
    }
    return std::nullopt;
}

}  // namespace

// The default StoreIo calls the system directly. Its sync methods return 0 or the errno.
ssize_t StoreIo::write(int fd, const void* data, std::size_t size) { return ::write(fd, data, size); }

int StoreIo::sync_file(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }

// syncfs flushes the whole file system that holds fd. This is how sync_blobs makes every blob put
// since then durable with one call.
int StoreIo::sync_filesystem(int fd) { return ::syncfs(fd) == 0 ? 0 : errno; }

// A function-local static, made on first use and shared by every caller.
StoreIo& default_store_io() {
    static StoreIo io;
    return io;
}

std::string_view blob_state_text(BlobState state) {
    switch (state) {
    case BlobState::Correct: return "correct";
    case BlobState::Missing: return "missing";
    case BlobState::NotAFile: return "not a regular file";
    case BlobState::WrongSize: return "wrong length";
    case BlobState::WrongDigest: return "wrong SHA-256";
    case BlobState::Unreadable: return "unreadable";
    }
    // Reached only for a value outside the enum.
    return "unknown";
}

ProblemCode blob_state_code(BlobState state) {
    switch (state) {
    case BlobState::Correct:
    case BlobState::Missing: return ProblemCode::BlobMissing;
    case BlobState::NotAFile: return ProblemCode::BlobNotAFile;
    case BlobState::WrongSize: return ProblemCode::BlobWrongLength;
    case BlobState::WrongDigest: return ProblemCode::BlobWrongSha256;
    case BlobState::Unreadable: return ProblemCode::BlobUnreadable;
    }
    // Reached only for a value outside the enum.
    return ProblemCode::BlobUnreadable;
}

// Exactly 64 lower-case hex digits followed by ".bin", 68 characters in all. Temporary names,
// which start with '.', never match.
bool is_blob_name(std::string_view name) {
    return name.size() == 68 && name.substr(64) == ".bin" && is_lower_hex64(name.substr(0, 64));
}

bool is_store_temp_name(std::string_view name) {
    // Strictly longer than prefix plus suffix, so at least one character sits between them.
    return name.size() > kTempPrefix.size() + kTempSuffix.size() && name.substr(0, kTempPrefix.size()) == kTempPrefix &&
           name.substr(name.size() - kTempSuffix.size()) == kTempSuffix;
}

std::string Store::files_display(std::string_view name) const { return (files_dir_ / std::string(name)).string(); }

// The paths are set before any call that can fail, so every error can name its folder.
// make_folders makes only out_dir and its parents. launcher and files are each opened relative to
// the folder above with O_NOFOLLOW, so a symlink in their place is refused. out_dir itself may be
// reached through symlinks. The manifests folder is opened only on demand, by manifests_fd.
std::optional<IoError> Store::open(const std::filesystem::path& out_dir, bool create) {
    out_dir_ = out_dir;
    launcher_dir_ = out_dir / "launcher";
    files_dir_ = launcher_dir_ / "files";
    manifests_dir_ = launcher_dir_ / kKeptFolder;
    if (create)
        if (auto e = make_folders(out_dir)) return e;
    out_.reset(::open(out_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!out_.valid()) return IoError{"cannot open folder", out_dir.string(), errno};
    int err = 0;
    launcher_ = open_or_make_dir(out_.get(), "launcher", create, err);
    if (!launcher_.valid()) return IoError{"cannot open folder", launcher_dir_.string(), err};
    files_ = open_or_make_dir(launcher_.get(), "files", create, err);
    if (!files_.valid()) return IoError{"cannot open folder", files_dir_.string(), err};
    // A store written before (by hand, or under a private umask) gets the
    // modes nginx needs on its own folders as well.
    if (create)
        for (const auto& [fd, shown] :
             {std::pair{launcher_.get(), &launcher_dir_}, std::pair{files_.get(), &files_dir_}})
            if (auto e = serve_mode(fd, *shown, kFolderMode)) return e;
    return std::nullopt;
}

// Compares all permission bits, setuid, setgid and sticky included, and calls fchmod only when
// they differ. A correctly set file owned by another user therefore does not fail with EPERM.
std::optional<IoError> Store::serve_mode(int fd, const std::filesystem::path& shown, mode_t mode) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return IoError{"cannot examine", shown.string(), errno};
    if ((st.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0)
        return IoError{"cannot set the mode of", shown.string(), errno};
    return std::nullopt;
}

// Opened with O_NOFOLLOW, so a symlink in the files folder gives an error instead of having its
// target's mode changed.
std::optional<IoError> Store::serve_blob(std::string_view sha) const {
    const std::string name = blob_name(sha);
    Fd fd(::openat(files_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return IoError{"cannot open", files_display(name), errno};
    return serve_mode(fd.get(), files_display(name), kFileMode);
}

namespace {

// Who holds the flock on the file open as `fd`, as /proc/locks and the
// holder's command line tell it: "pid 1234: hollowmere-publish build ...";
// "its process cannot be seen" (another PID namespace, no /proc).
std::string lock_holder(int fd) {
    struct stat st {};
    // If fstat fails, no device or inode can be matched, so the holder is reported as unseen.
    std::FILE* locks = ::fstat(fd, &st) == 0 ? std::fopen("/proc/locks", "re") : nullptr;
    if (!locks) return kHolderUnseen;
    std::string pid;
    char line[256];
    while (pid.empty() && std::fgets(line, sizeof line, locks)) {
        char kind[16], mode[16], access[16], where[64];
        long holder = 0;
        // Expects the /proc/locks layout: an index and a colon, then lock kind, mode, access, PID
        // and "major:minor:inode". The device numbers are in hex and the inode in decimal. Lines
        // that do not give all five fields are skipped.
        if (std::sscanf(line, "%*[^:]: %15s %15s %15s %ld %63s", kind, mode, access, &holder, where) != 5) continue;
        unsigned major_no = 0, minor_no = 0;
        unsigned long inode = 0;
        // Only FLOCK entries with a positive PID on this file's device and inode count. The first
        // match ends the scan.
        if (std::string_view(kind) != "FLOCK" || holder <= 0 ||
            std::sscanf(where, "%x:%x:%lu", &major_no, &minor_no, &inode) != 3)
            continue;
        if (major_no == major(st.st_dev) && minor_no == minor(st.st_dev) && inode == st.st_ino)
            pid = std::to_string(holder);
    }
    std::fclose(locks);
    if (pid.empty()) return kHolderUnseen;
    std::string command;
    if (std::FILE* f = std::fopen(("/proc/" + pid + "/cmdline").c_str(), "re")) {
        // The arguments in cmdline are separated by NULs, which become spaces. At most
        // kHolderCommandChars characters are kept. If the process has already gone, only "pid N"
        // is returned.
        for (int c; (c = std::fgetc(f)) != EOF && command.size() < kHolderCommandChars;)
            command.push_back(c == 0 ? ' ' : static_cast<char>(c));
        std::fclose(f);
    }
    while (!command.empty() && command.back() == ' ') command.pop_back();
    return "pid " + pid + (command.empty() ? std::string() : ": " + command);
}

}  // namespace

std::optional<IoError> StoreLock::take(int out_fd, const std::filesystem::path& out_dir, bool wait,
                                       const WaitNotice& notice) {
    // The file is opened relative to the store's root descriptor with O_NOFOLLOW. The lock lasts
    // as long as fd_ stays open.
    const std::string shown = (out_dir / kLockName).string();
    fd_.reset(::openat(out_fd, kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kFileMode));
    if (!fd_.valid()) return IoError{"cannot open lock file", shown, errno};
    const auto try_lock = [this](bool block) {
        int taken;
        do taken = ::flock(fd_.get(), LOCK_EX | (block ? 0 : LOCK_NB));
        while (taken != 0 && errno == EINTR);
        return taken == 0 ? 0 : errno;
    };
    // A non-blocking try comes first, so that the notice can name the holder before a blocking
    // wait begins.
    int err = try_lock(false);
    if (err == EWOULDBLOCK && wait) {
        if (notice) notice("waiting for the run that holds " + shown + " to finish (" + lock_holder(fd_.get()) + "; --wait)");
        err = try_lock(true);
    }
    if (err != 0) {
        // The holder is looked up before fd_.reset(), because lock_holder needs the open
        // descriptor to find the file's device and inode.
        const std::string holder = err == EWOULDBLOCK ? lock_holder(fd_.get()) : std::string();
        // Closing on every failure means a StoreLock never keeps a descriptor without holding the
        // lock.
        fd_.reset();
        if (err == EWOULDBLOCK)
            return IoError{"another run is changing this store (" + holder + "; --wait queues behind it); lock held on",
                           shown, 0};
        return IoError{"cannot lock", shown, err};
    }
    return std::nullopt;
}

// Needs a successful open() first, since it locks relative to out_.
std::optional<IoError> Store::lock(bool wait, const WaitNotice& notice) {
    return lock_.take(out_.get(), out_dir_, wait, notice);
}

// Cheap checks come before hashing. A missing name, a non-regular file (a symlink included, as the
// stat does not follow it) or a wrong length is reported without reading. For example, an entry of
// 100 bytes against a file of 120 gives WrongSize at once. `err` and `status` are optional, and
// `err` is written only for Unreadable.
BlobState Store::check_blob(std::string_view sha, std::uint64_t size, std::span<unsigned char> buffer, Sha256& hasher,
                            int* err, struct stat* status) const {
    const std::string name = blob_name(sha);
    struct stat own {};
    struct stat& st = status ? *status : own;
    if (::fstatat(files_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return BlobState::Missing;
        if (err) *err = errno;
        return BlobState::Unreadable;
    }
    if (!S_ISREG(st.st_mode)) return BlobState::NotAFile;
    if (static_cast<std::uint64_t>(st.st_size) != size) return BlobState::WrongSize;
    Fd fd(::openat(files_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        if (err) *err = errno;
        return BlobState::Unreadable;
    }
    // The read-ahead hint is given only for files of at least 1 MiB.
    if (size >= kEarlyWriteback) ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    FileDigest digest;
    if (const int e = hash_fd(fd.get(), buffer, hasher, digest); e != 0) {
        if (err) *err = e;
        return BlobState::Unreadable;
    }
    // A second length check catches a file whose length changed between the stat and the read.
    if (digest.size != size) return BlobState::WrongSize;
    return digest.sha256 == sha ? BlobState::Correct : BlobState::WrongDigest;
}

// Reads from src_fd's current offset exactly `size` bytes, plus one probe byte. Nothing gets the
// blob's name unless the bytes hash to `sha`. renameat replaces any file already under that name,
// such as a blob with the wrong digest.
std::optional<IoError> Store::put_blob(int src_fd, std::string_view sha, std::uint64_t size,
                                       std::span<unsigned char> buffer, Sha256& hasher,
                                       const std::string& source_display) const {
    const std::string final_name = blob_name(sha);
    // The blob's name must be the digest of exactly the bytes written, so each
    // chunk is hashed from the same buffer that goes to the disk. Reading the
    // copy back instead would only hit the page cache and cost a second read.
    auto copy = [&](int out) -> std::optional<IoError> {
        const std::string copy_what = "cannot copy " + source_display + " to";
        hasher.reset();
        // `started` is the offset up to which writeback has been started. Example: 20 MiB with a 1
        // MiB buffer starts 0–8 MiB after 8 MiB, then 8–16 MiB, and after the loop everything from
        // 16 MiB to the end.
        std::uint64_t left = size, started = 0;
        while (left > 0) {
            const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
            const ssize_t n = ::read(src_fd, buffer.data(), chunk);
            if (n < 0) {
                if (errno == EINTR) continue;
                return IoError{"cannot read", source_display, errno};
            }
            // End of file came before `size` bytes.
            if (n == 0) return IoError{"file became shorter while being published:", source_display, 0};
            hasher.update(buffer.data(), static_cast<std::size_t>(n));
            if (const int e = write_through(*io_, out, buffer.data(), static_cast<std::size_t>(n)); e != 0)
                return IoError{copy_what, files_display(final_name), e};
            left -= static_cast<std::uint64_t>(n);
            // Start writing a large copy out as it goes, so the disk works while we
            // hash; sync_blobs() later waits only for whatever is left.
            const std::uint64_t done = size - left;
            if (done - started >= kWritebackStep) {
                ::sync_file_range(out, static_cast<off_t>(started), static_cast<off_t>(done - started),
                                  SYNC_FILE_RANGE_WRITE);
                started = done;
            }
        }
        if (size >= kEarlyWriteback && started < size)
            ::sync_file_range(out, static_cast<off_t>(started), 0, SYNC_FILE_RANGE_WRITE);

        // A source that grew or changed since it was hashed no longer matches the
        // entry the manifest will carry.
        ssize_t more;
        // Exactly `size` bytes have been read, so one more byte means the source grew.
        do more = ::read(src_fd, buffer.data(), 1);
        while (more < 0 && errno == EINTR);
        if (more < 0) return IoError{"cannot read", source_display, errno};
        if (more > 0 || to_hex(hasher.finish()) != sha)
            return IoError{"file changed while being published:", source_display, 0};
        return std::nullopt;
    };
    auto place = [&](const std::string& temp) -> std::optional<IoError> {
        if (::renameat(files_.get(), temp.c_str(), files_.get(), final_name.c_str()) != 0)
            return IoError{"cannot move into place", files_display(final_name), errno};
        return std::nullopt;
    };
    // Blobs are made durable together by sync_blobs(), not one by one.
    return write_new_file(*io_, files_.get(), files_dir_, false, {"cannot write", files_display(final_name)}, copy,
                          place);
}

// Covers every blob put since the last flush, and their renames, in one call on the files folder's
// file system.
std::optional<IoError> Store::sync_blobs() const {
    if (const int e = io_->sync_filesystem(files_.get()); e != 0)
        return IoError{"cannot flush to disk", files_dir_.string(), e};
    return std::nullopt;
}

// With a signature, the signature's temporary is written and synced first. Then, inside its place
// step, the manifest is written, synced and renamed, and the signature's rename follows at once.
// The new manifest sits beside the old signature only between two renames. Without a signature,
// any old signature is removed after the manifest is placed. Last, the launcher folder is synced
// so the renames survive a crash.
std::optional<IoError> Store::put_manifest(std::string_view text, const std::string* signature) const {
    const std::string final_shown = (launcher_dir_ / kManifestName).string();
    const std::string sig_shown = (launcher_dir_ / kSignatureName).string();
    auto place = [&](const std::string& temp) -> std::optional<IoError> {
        if (::renameat(launcher_.get(), temp.c_str(), launcher_.get(), kManifestName) != 0)
            return IoError{"cannot move into place", final_shown, errno};
        return std::nullopt;
    };
    const IoError write_failure{"cannot write", final_shown};
    // Taken once, before either file is written, so the manifest and its signature carry the same
    // time, past both old files.
    const timespec when = publication_time(launcher_.get(), {kManifestName, kSignatureName});
    auto put_text = [&]() {
        return write_new_file(*io_, launcher_.get(), launcher_dir_, true, write_failure,
                              stamped_writer(*io_, text, write_failure, when), place);
    };
    std::optional<IoError> failure;
    if (signature) {
        // The signature waits under its temporary name until the manifest is
        // in place, then follows it at once.
        const IoError sig_failure{"cannot write", sig_shown};
        auto place_pair = [&](const std::string& sig_temp) -> std::optional<IoError> {
            // If the manifest fails, this step fails too, and the signature's temporary is removed
            // without the old pair being touched.
            if (auto e = put_text()) return e;
            if (::renameat(launcher_.get(), sig_temp.c_str(), launcher_.get(), kSignatureName) != 0)
                return IoError{"cannot move into place", sig_shown, errno};
            return std::nullopt;
        };
        failure = write_new_file(*io_, launcher_.get(), launcher_dir_, true, sig_failure,
                                 stamped_writer(*io_, *signature, sig_failure, when), place_pair);
    } else {
        failure = put_text();
        if (!failure && ::unlinkat(launcher_.get(), kSignatureName, 0) != 0 && errno != ENOENT)
            failure = IoError{"cannot remove", sig_shown, errno};
    }
    if (failure) return failure;
    if (const int e = io_->sync_file(launcher_.get()); e != 0)
        return IoError{"cannot flush to disk", launcher_dir_.string(), e};
    return std::nullopt;
}

// Reading stops once the text passes kMaxSignatureBytes. Judging the length is left to the caller.
std::optional<std::string> Store::read_signature(IoError& err) const {
    return read_text(launcher_.get(), kSignatureName, (launcher_dir_ / kSignatureName).string(), err,
                     kMaxSignatureBytes);
}

std::filesystem::path Store::staged_path(bool rollback) const {
    return launcher_dir_ / (rollback ? kStagedRollbackName : kStagedName);
}

// Syncs the file but not the folder. put_serials adds the folder sync itself.
std::optional<IoError> Store::replace_launcher_file(const char* name, std::string_view text) const {
    const std::string shown = (launcher_dir_ / name).string();
    auto place = [&](const std::string& temp) -> std::optional<IoError> {
        if (::renameat(launcher_.get(), temp.c_str(), launcher_.get(), name) != 0)
            return IoError{"cannot move into place", shown, errno};
        return std::nullopt;
    };
    const IoError write_failure{"cannot write", shown};
    return write_new_file(*io_, launcher_.get(), launcher_dir_, true, write_failure,
                          text_writer(*io_, text, write_failure), place);
}

// Writes one staged file, then removes the other. If that removal fails, both remain, and
// read_staged prefers staged.json.
std::optional<IoError> Store::put_staged(std::string_view text, bool rollback) const {
    if (auto e = replace_launcher_file(rollback ? kStagedRollbackName : kStagedName, text)) return e;
    const char* other = rollback ? kStagedName : kStagedRollbackName;
    if (::unlinkat(launcher_.get(), other, 0) != 0 && errno != ENOENT)
        return IoError{"cannot remove", staged_path(!rollback).string(), errno};
    return std::nullopt;
}

// Falls back to the rollback file only when staged.json is absent (ENOENT). Any other error is
// returned as it is. When neither file exists, `rollback` is true and `err` carries the second
// ENOENT.
std::optional<std::string> Store::read_staged(IoError& err, bool& rollback) const {
    rollback = false;
    auto text = read_text(launcher_.get(), kStagedName, staged_path(false).string(), err);
    if (text || err.err != ENOENT) return text;
    rollback = true;
    return read_text(launcher_.get(), kStagedRollbackName, staged_path(true).string(), err);
}

// Files that are already absent are fine.
std::optional<IoError> Store::remove_staged() const {
    for (const bool rollback : {false, true})
        if (::unlinkat(launcher_.get(), rollback ? kStagedRollbackName : kStagedName, 0) != 0 && errno != ENOENT)
            return IoError{"cannot remove", staged_path(rollback).string(), errno};
    return std::nullopt;
}

std::filesystem::path Store::serials_path() const { return launcher_dir_ / kSerialsName; }

std::optional<std::string> Store::read_serials(IoError& err) const {
    return read_text(launcher_.get(), kSerialsName, serials_path().string(), err);
}

std::optional<IoError> Store::put_serials(std::string_view text) const {
    if (auto e = replace_launcher_file(kSerialsName, text)) return e;
    // The folder sync makes the rename into serials.json durable.
    if (const int e = io_->sync_file(launcher_.get()); e != 0)
        return IoError{"cannot flush to disk", launcher_dir_.string(), e};
    return std::nullopt;
}

// A `limit` of 0 means kMaxManifestBytes. Reads in 64 KiB chunks and stops as soon as the text
// passes the limit. Example: with limit 4096, a large file returns after its first read of up to
// 65536 bytes, so the caller sees more than 4096 and can refuse it. `err` is written only on
// failure.
std::optional<std::string> Store::read_text(int dir_fd, const std::string& name, const std::string& shown,
                                            IoError& err, std::uint64_t limit) const {
    if (limit == 0) limit = kMaxManifestBytes;
    Fd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        err = IoError{"cannot open", shown, errno};
        return std::nullopt;
    }
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = IoError{"cannot read", shown, errno};
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        // Enough to tell that it is too long for the launcher; the reader says so.
        if (text.size() > limit) break;
    }
    return text;
}

std::optional<std::string> Store::read_manifest_text(IoError& err) const {
    return read_text(launcher_.get(), kManifestName, (launcher_dir_ / kManifestName).string(), err);
}

// Hands over a raw descriptor, or -1 with `err` set. The caller must take ownership, as each
// caller here does by wrapping it in an Fd.
int Store::manifests_fd(bool create, int& err) const {
    Fd fd = open_or_make_dir(launcher_.get(), kKeptFolder, create, err);
    return fd.release();
}

namespace {

// A name part that any file system takes: the version with everything but
// letters, digits, '.', '-' and '_' as '_'.
std::string name_part(std::string_view version) {
    std::string out;
    for (const char c : version.substr(0, kVersionInName)) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '-' || c == '_';
        out.push_back(plain ? c : '_');
    }
    return out;
}

// Gives yyyymmddThhmmss.mmmZ in UTC, with milliseconds taken from tv_nsec.
std::string utc_stamp() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    tm utc{};
    ::gmtime_r(&now.tv_sec, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d%02d.%03ldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, now.tv_nsec / 1000000);
    return text;
}

}  // namespace

bool is_rollback_copy(std::string_view kept_name) { return kept_name.find(kRollbackMark) != std::string_view::npos; }

// The stem is built inside place, after the text has been written and synced. It is stamp, "-s",
// serial, then either the rollback mark or "-", then the version part. RENAME_NOREPLACE refuses an
// existing name, so a clash retries with "~2", "~3" and so on, for example "…-s7-1.2~2.json". It
// gives up at 100 tries. `name` ends up holding the last name tried, which is the copy's name on
// success.
std::optional<IoError> Store::keep_manifest(std::string_view text, std::string_view version, std::uint64_t serial,
                                            bool rollback, std::string& name) const {
    int err = 0;
    Fd dir(manifests_fd(true, err));
    if (!dir.valid()) return IoError{"cannot open folder", manifests_dir_.string(), err};
    const std::string shown = manifests_dir_.string();
    // Never replace an earlier copy, even one made in the same millisecond.
    auto place = [&](const std::string& temp) -> std::optional<IoError> {
        const std::string stem = utc_stamp() + "-s" + std::to_string(serial) +
                                 (rollback ? std::string(kRollbackMark) : std::string("-")) + name_part(version);
        for (int n = 1;; ++n) {
            name = stem;
            if (n > 1) name.append(1, '~').append(std::to_string(n));
            name += kKeptSuffix;
            if (::renameat2(dir.get(), temp.c_str(), dir.get(), name.c_str(), RENAME_NOREPLACE) == 0)
                return std::nullopt;
            if (errno != EEXIST || n == 100)
                return IoError{"cannot move into place", (manifests_dir_ / name).string(), errno};
        }
    };
    const IoError write_failure{"cannot write in", shown};
    if (auto e = write_new_file(*io_, dir.get(), manifests_dir_, true, write_failure,
                                text_writer(*io_, text, write_failure), place))
        return e;
    // The folder sync makes the new name durable.
    if (const int e = io_->sync_file(dir.get()); e != 0) return IoError{"cannot flush to disk", shown, e};
    return std::nullopt;
}

// A missing manifests folder is not an error: the list is simply empty. Only names ending in
// ".json" that are not temporaries are returned.
std::vector<std::string> Store::kept_manifests(std::optional<IoError>& err) const {
    std::vector<std::string> names, kept;
    int e = 0;
    Fd dir(manifests_fd(false, e));
    if (!dir.valid()) {
        if (e != ENOENT) err = IoError{"cannot open folder", manifests_dir_.string(), e};
        return kept;
    }
    if (const int le = list_folder(dir.get(), names); le != 0) {
        err = IoError{"cannot read folder", manifests_dir_.string(), le};
        return kept;
    }
    for (auto& n : names)
        if (n.size() > kKeptSuffix.size() && n.substr(n.size() - kKeptSuffix.size()) == kKeptSuffix &&
            !is_store_temp_name(n))
            kept.push_back(std::move(n));
    return kept;
}

std::optional<std::string> Store::read_kept_manifest(const std::string& name, IoError& err) const {
    int e = 0;
    Fd dir(manifests_fd(false, e));
    if (!dir.valid()) {
        err = IoError{"cannot open folder", manifests_dir_.string(), e};
        return std::nullopt;
    }
    return read_text(dir.get(), name, (manifests_dir_ / name).string(), err);
}

std::optional<IoError> Store::remove_kept_manifest(const std::string& name) const {
    int e = 0;
    Fd dir(manifests_fd(false, e));
    if (!dir.valid()) return IoError{"cannot open folder", manifests_dir_.string(), e};
    // A kept manifest that is already gone is accepted, but a missing folder is not.
    if (::unlinkat(dir.get(), name.c_str(), 0) != 0 && errno != ENOENT)
        return IoError{"cannot remove", (manifests_dir_ / name).string(), errno};
    return std::nullopt;
}

// Names are reported relative to the launcher folder ("manifests/", "" or "files/"). The manifests
// folder may not exist yet. Its descriptor is then -1 and it is skipped, and its open error is not
// reported. With `remove` false, this only lists and counts.
std::optional<IoError> Store::temporaries(bool remove, std::vector<std::string>& names, std::uint64_t& bytes) const {
    int kept_err = 0;
    Fd kept(manifests_fd(false, kept_err));
    const std::string kept_prefix = std::string(kKeptFolder) + "/";
    // Kept-manifest and manifest temporaries first, then the blob folder's.
    const std::pair<int, std::pair<std::filesystem::path, std::string>> folders[] = {
        {kept.get(), {manifests_dir_, kept_prefix}},
        {launcher_.get(), {launcher_dir_, ""}},
        {files_.get(), {files_dir_, "files/"}}};
    const auto temporary = [](const std::string& name) { return is_store_temp_name(name); };
    for (const auto& [fd, where] : folders) {
        if (fd < 0) continue;  // no kept manifests yet
        if (auto e = remove_each(fd, where.first, where.second, temporary, remove, names, bytes)) return e;
    }
    return std::nullopt;
}

// `keep_blobs` holds blob file names ("<sha>.bin"), since those are what the files folder lists.
// Files there that are neither blobs nor temporaries are left alone. A dry run lists and counts
// without removing. On the first failure `err` is set, and `removed` holds what was already done.
Pruned Store::prune(const std::vector<std::string>& keep_blobs, const std::vector<std::string>& drop_manifests,
                    bool dry_run, std::optional<IoError>& err) const {
    Pruned removed;
    const std::unordered_set<std::string> wanted(keep_blobs.begin(), keep_blobs.end());
    const std::string kept_prefix = std::string(kKeptFolder) + "/";
    // Old kept manifests first: should anything below fail, no kept manifest
    // names a blob that is gone.
    if (!drop_manifests.empty()) {
        int e = 0;
        Fd dir(manifests_fd(false, e));
        if (!dir.valid()) {
            err = IoError{"cannot open folder", manifests_dir_.string(), e};
            return removed;
        }
        const std::unordered_set<std::string> drop(drop_manifests.begin(), drop_manifests.end());
        const auto dropped = [&](const std::string& name) { return drop.count(name) != 0; };
        // The result is assigned into `err`, and any error stops the pruning there.
        if ((err = remove_each(dir.get(), manifests_dir_, kept_prefix, dropped, !dry_run, removed.manifests,
                               removed.bytes)))
            return removed;
    }
    if ((err = temporaries(!dry_run, removed.temporaries, removed.bytes))) return removed;
    const auto stale = [&](const std::string& name) { return is_blob_name(name) && wanted.count(name) == 0; };
    // Blobs go last, so when they are removed, the manifests that named only them are already
    // gone.
    err = remove_each(files_.get(), files_dir_, "files/", stale, !dry_run, removed.blobs, removed.bytes);
    return removed;
}

}  // namespace hm
