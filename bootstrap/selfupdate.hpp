// The exe replacing itself: names, environment and every decision, as pure
// functions of what was found, so that each state is tested on any host.
//
// The script downloads a new exe beside this one as "<stem>.<sha256>.exe"
// (staged). At the next start this exe starts the staged one and exits; the
// staged one waits for it, keeps a copy of the old exe as
// "<stem>.previous.exe" and renames itself onto the canonical name. A rename
// onto a name is atomic, so the canonical name always holds a whole exe, old
// or new. A running exe can be renamed but not written or deleted, which is
// why the new exe moves itself rather than being moved by the old one.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtext.hpp"

namespace hm {

// Set by an exe for the exe it starts to promote: the starter's process id.
inline constexpr std::u16string_view kPromoteVariable = u"HOLLOWMERE_PROMOTE";
// Passed to the script host: the canonical exe's full path, and what
// happened to the exe at this start (one line, only when something did).
inline constexpr std::u16string_view kExeVariable = u"HOLLOWMERE_LAUNCHER_EXE";
inline constexpr std::u16string_view kEventVariable = u"HOLLOWMERE_LAUNCHER_EVENT";
// The script's exit code for "a required new exe is staged, start it now":
// Windows' own "restart required".
inline constexpr std::uint32_t kRestartExitCode = 3010;
// How long a promoting exe waits for the exe that started it to exit: it
// exits right after the start, so this only bounds a hung one.
inline constexpr std::uint32_t kPromoteWaitMs = 30000;
// Antivirus scans a new exe for a few seconds and holds it meanwhile, as does
// one that scans the old one: the rename onto the canonical name is retried
// for about 10 s on sharing and access errors.
inline constexpr int kRenameAttempts = 21;
inline constexpr std::uint32_t kRenamePauseMs = 500;
// A staged exe is at most this large (today's is about 1 MB); a bigger file
// is not read whole to be hashed, it counts as damaged.
inline constexpr std::uint64_t kStagedSizeLimit = 64ull << 20;
inline constexpr std::size_t kShaHexLength = 64;

// What the exe's file name says about it.
enum class NameKind {
    canonical,  // "<stem>.exe"
    staged,     // "<stem>.<64 hex>.exe": a new exe, not yet promoted
    previous,   // "<stem>.previous.exe": the old exe kept by the last promotion
};
struct ExeName {
    NameKind kind = NameKind::canonical;
    WString stem;
    std::string sha;  // staged only: the hex of the name, lower-case
};

// The kind, stem and hash of a file name; nullopt when it does not end in
// ".exe" (case as Windows ignores it). Hex digits may be of either case.
std::optional<ExeName> parse_exe_name(WView file_name);

WString canonical_name(WView stem);                     // "<stem>.exe"
WString staged_name(WView stem, std::string_view sha);  // "<stem>.<sha>.exe"
WString previous_name(WView stem);                      // "<stem>.previous.exe"
WString failed_name(WView stem, std::string_view sha);  // "<stem>.<sha>.failed"

// The folder and the file name of a path (the folder empty when there is none).
struct PathParts {
    WString dir;
    WString name;
};
PathParts split_path(WView path);

// Whether a failed rename is worth another try: another program (antivirus,
// a launcher still closing) holds the file for now.
bool rename_retryable(std::uint32_t code);

// Equal but for the case of ASCII letters, as Windows compares the names the
// launcher makes.
bool same_name(WView a, WView b);

// The staged exes of `stem` among the names of a folder, leaving out `own`
// (the running exe's name), in the order found.
std::vector<ExeName> staged_among(std::span<const WString> names, WView stem, WView own);

// The process id in HOLLOWMERE_PROMOTE: decimal digits, 1 to 2^32 - 1.
std::optional<std::uint32_t> parse_pid(WView text);

// A number in decimal, as the environment carries it.
WString decimal_text(std::uint32_t number);

// The events, one line each (see kEventVariable).
WString event_updated(std::string_view old_sha, std::string_view new_sha);
WString event_promote_failed(std::string_view sha, std::uint32_t code);
WString event_start_failed(std::string_view sha, std::uint32_t code);
WString event_staged_damaged(std::string_view sha);
WString event_staged_many();
WString event_rolled_back(std::string_view sha, std::uint32_t status);

// ---------------------------------------------------------------------------
// At start, before anything else.
struct StartFacts {
    ExeName self;
    std::optional<std::uint32_t> promote_pid;  // HOLLOWMERE_PROMOTE, parsed
    bool canonical_exists = false;
};
enum class StartAction {
    promote,       // wait for the starter, keep the old exe, rename self onto the canonical name
    self_heal,     // the canonical exe is gone: rename self onto its name
    check_staged,  // running as the canonical exe: look for a staged one
    run,           // run as found, from a side name, touching nothing
};
StartAction decide_start(const StartFacts& facts);

// Whether a promotion copies the canonical exe to the previous name first:
// only a staged exe does (a previous exe promoting itself back is that copy),
// and only when there is a canonical exe to keep.
bool promotion_keeps_previous(const ExeName& self, bool canonical_exists);

// What a promotion leaves: `failure` is the code of the step that failed
// (the copy or the rename), absent when the exe now has the canonical name;
// `handed_on` is the event the exe was started with.
struct PromotionFacts {
    ExeName self;
    std::optional<std::uint32_t> failure;
    std::string old_sha;  // of the exe it replaced, "-" for none
    std::optional<WString> handed_on;
};
struct PromotionOutcome {
    bool promoted_now = false;      // a new exe took the canonical name: its first session follows
    bool from_staged_name = false;  // a new exe runs from its staged name
    std::optional<WString> event;
};
PromotionOutcome promotion_outcome(const PromotionFacts& facts);

// A staged exe found beside the canonical one; `content_sha` is its bytes'
// hash, absent when it could not be read (`read_error`).
struct StagedFile {
    ExeName name;
    std::optional<std::string> content_sha;
    std::uint32_t read_error = 0;
};
enum class StagedAction {
    none,     // nothing staged
    many,     // more than one: none is touched (which one the script meant is unknown)
    damaged,  // the bytes are not those its name promises: delete it
    unread,   // could not be read (held by another program): left for the next start
    start,    // start it to promote itself, and exit
};
// Decides on what the folder holds; the caller hashes the file only when it
// is the one staged file.
StagedAction decide_staged(std::span<const StagedFile> found);

// ---------------------------------------------------------------------------
// After the script host has exited.
struct HostEnd {
    bool started = false;     // the host process was started at all
    bool exit_known = false;  // its exit code could be had
    std::uint32_t exit_code = 0;
};
struct AfterFacts {
    HostEnd host;
    bool promoted_now = false;      // this start promoted a staged exe onto the canonical name
    bool previous_exists = false;   // the previous exe is there to roll back to
    bool from_staged_name = false;  // this session ran from a staged name (promotion refused)
    bool restarted = false;         // the RESTART step was already taken in this start
};
enum class AfterAction {
    done,         // nothing to do
    report,       // write the failure report
    restart,      // do the staged step once, instead of a report
    roll_back,    // write the report, then start the previous exe to promote it back
    mark_failed,  // write the report, then rename self to "<stem>.<sha>.failed"
};
AfterAction decide_after(const AfterFacts& facts);

// A failure status: the script ran and ended with a non-zero exit code
// (RESTART counts once it was already honoured).
bool failed_status(const AfterFacts& facts);

// ---------------------------------------------------------------------------
// The environment a child gets: `entries` ("NAME=value" each, as the system
// lists them) with `set` names given new values and `removed` names taken
// out (names compared as Windows does, ignoring ASCII case). Sorted by name,
// as CreateProcess expects of a block it is given.
struct EnvChange {
    WString name;
    std::optional<WString> value;  // nullopt: removed
};
std::vector<WString> environment_with(std::span<const WString> entries, std::span<const EnvChange> changes);

// The entries as one block: each ends with a NUL, and one more NUL ends the block.
std::u16string environment_block(std::span<const WString> entries);

// Lower-case hex of bytes.
std::string hex_text(std::span<const unsigned char> bytes);

}  // namespace hm
