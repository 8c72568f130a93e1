#include "cli.hpp"

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <ostream>

#include "path_rules.hpp"
#include "progress.hpp"
#include "publish.hpp"

namespace hm {

namespace {

constexpr const char* kName = "hollowmere-publish";

int usage(std::ostream& err, const std::string& why) {
    err << kName << ": " << why << "\n" << "Try '" << kName << " --help'.\n";
    return kExitUsage;
}

bool parse_jobs(const std::string& text, unsigned& jobs) {
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), jobs);
    return ec == std::errc() && ptr == text.data() + text.size() && jobs >= 1 && jobs <= 256;
}

// Splits "--name=value"; returns false for anything that is not an option.
bool split_option(const std::string& arg, std::string& name, std::string& value, bool& has_value) {
    if (arg.size() < 2 || arg[0] != '-') return false;
    const auto eq = arg.find('=');
    has_value = eq != std::string::npos;
    name = arg.substr(0, eq);
    value = has_value ? arg.substr(eq + 1) : std::string();
    return true;
}

// One command's arguments: valued options in the order given, flags, and the
// positional arguments ("--" ends the options; "-" is positional).
struct ParsedArgs {
    std::vector<std::pair<std::string, std::string>> values;
    std::vector<std::string> flags;
    std::vector<std::string> positional;
    std::string error;  // a usage error; empty when the arguments parse
};

ParsedArgs parse_args(const std::vector<std::string>& args, std::initializer_list<std::string_view> valued,
                      std::initializer_list<std::string_view> flags, std::string_view command) {
    ParsedArgs parsed;
    bool options_done = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name, value;
        bool has_value = false;
        if (options_done || args[i] == "-" || !split_option(args[i], name, value, has_value)) {
            parsed.positional.push_back(args[i]);
            continue;
        }
        const auto is = [&name](std::string_view candidate) { return name == candidate; };
        if (name == "--" && !has_value) {
            options_done = true;
        } else if (!has_value && std::any_of(flags.begin(), flags.end(), is)) {
            parsed.flags.push_back(name);
        } else if (std::any_of(valued.begin(), valued.end(), is)) {
            if (!has_value) {
                if (i + 1 >= args.size()) {
                    parsed.error = "option " + name + " needs a value";
                    return parsed;
                }
                value = args[++i];
            }
            parsed.values.emplace_back(name, value);
        } else {
            parsed.error = "unknown option '" + display_path(args[i]) + "' for " + std::string(command);
            return parsed;
        }
    }
    return parsed;
}

void finish_progress(Progress* progress) {
    if (progress) progress->finish();
}

int run_build(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, Progress* progress,
              StoreIo* io) {
    BuildOptions options;
    options.io = io;
    options.progress = progress;
    bool have_version = false;
    const ParsedArgs parsed = parse_args(args, {"--version", "--jobs"}, {}, "build");
    if (!parsed.error.empty()) return usage(err, parsed.error);
    for (const auto& [name, value] : parsed.values) {
        if (name == "--version") {
            options.version = value;
            have_version = true;
        } else if (!parse_jobs(value, options.jobs)) {
            return usage(err, "--jobs takes a whole number from 1 to 256");
        }
    }
    const std::vector<std::string>& positional = parsed.positional;
    if (!have_version) return usage(err, "build needs --version TEXT");
    if (positional.size() != 2) return usage(err, "build needs GAME_DIR and OUT_DIR");
    options.game_dir = positional[0];
    options.out_dir = positional[1];

    const BuildResult r = build_release(options);
    finish_progress(progress);
    switch (r.exit_code) {
    case kExitOk:
        out << "published version " << options.version << ": " << r.files << " files, " << r.bytes << " bytes; "
            << r.blobs_written << " blobs written, " << r.blobs_reused << " reused\n";
        break;
    case kExitUsage:
        return usage(err, r.usage_error);
    case kExitRefused:
        for (const auto& refusal : r.refusals)
            err << kName << ": refused: "
                << (refusal.path.empty() ? options.game_dir.string() : display_path(refusal.path)) << ": "
                << refusal.rule << ": " << refusal.text << "\n";
        err << kName << ": " << r.refusals.size() << (r.refusals.size() == 1 ? " refusal" : " refusals")
            << "; nothing was written\n";
        break;
    default:
        err << kName << ": error: " << (r.error ? r.error->message() : std::string("unknown failure")) << "\n"
            << kName << ": the published manifest was not changed\n";
        break;
    }
    return r.exit_code;
}

int run_verify(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, Progress* progress) {
    VerifyOptions options;
    options.progress = progress;
    const ParsedArgs parsed = parse_args(args, {"--jobs"}, {"--prune"}, "verify");
    if (!parsed.error.empty()) return usage(err, parsed.error);
    options.prune = !parsed.flags.empty();
    for (const auto& [name, value] : parsed.values)
        if (!parse_jobs(value, options.jobs)) return usage(err, "--jobs takes a whole number from 1 to 256");
    const std::vector<std::string>& positional = parsed.positional;
    if (positional.size() != 1) return usage(err, "verify needs OUT_DIR");
    options.out_dir = positional[0];

    const VerifyResult r = verify_store(options);
    finish_progress(progress);
    if (r.exit_code == kExitIo) {
        err << kName << ": error: " << (r.error ? r.error->message() : std::string("unknown failure")) << "\n";
        return r.exit_code;
    }
    for (const auto& p : r.problems) err << kName << ": verify: " << p << "\n";
    if (r.exit_code != kExitOk) {
        err << kName << ": verify failed: " << r.problems.size() << (r.problems.size() == 1 ? " problem" : " problems")
            << "\n";
        return r.exit_code;
    }
    for (const auto& name : r.pruned) out << "pruned launcher/" << name << "\n";
    out << "verified version " << r.version << ": " << r.entries << " entries, " << r.blobs << " blobs";
    if (options.prune) out << "; " << r.pruned.size() << " files pruned";
    out << "\n";
    return kExitOk;
}

}  // namespace

std::string help_text() {
    return R"(Usage:
  hollowmere-publish build --version TEXT [--jobs N] GAME_DIR OUT_DIR
  hollowmere-publish verify [--prune] [--jobs N] OUT_DIR
  hollowmere-publish --help

build    Publishes every file below GAME_DIR as patch version TEXT. Writes
         OUT_DIR/launcher/files/<sha256>.bin for each distinct content (to a
         temporary name, read back and verified, then renamed), then replaces
         OUT_DIR/launcher/manifest.json in one step. Blobs that are already
         present and correct are kept. Every path is first checked against the
         launcher's rules; if anything is refused, nothing is written.
         Never published: GAME_DIR/.hollowmere-backups and files named
         .hm-download-*.tmp (the launcher's own). Symbolic links are refused,
         not followed. OUT_DIR may not lie inside GAME_DIR.
verify   Checks that OUT_DIR/launcher/manifest.json is acceptable to the
         launcher and that every blob it names exists with the right length
         and SHA-256.
  --prune  After a successful check, removes blobs the manifest does not name
           and temporary files of interrupted runs. Players still fetching an
           older manifest may need those blobs.
  --jobs N   Files hashed at once (default: one per processor).

Refusal rules (build): empty, blank, too-long (over 240 UTF-16 code units),
leading-slash, colon, double-slash, control-char (U+0000 to U+001F),
empty-segment, dot-segment, trailing-dot, trailing-space, windows-char
(" < > | ? *), backslash, reserved-name (CON, PRN, AUX, NUL, COM1-COM9,
LPT1-LPT9 in any case, also with an extension), invalid-utf8, case-duplicate
(paths equal apart from letter case), too-large (over 8589934592 bytes),
too-many-files (over 10000), symlink, special-file, game-dir, out-dir,
out-inside-game, game-inside-out.

Output: one summary line on standard output. Refusals, problems and errors go
to standard error, one per line:
  hollowmere-publish: refused: PATH: RULE: explanation
  hollowmere-publish: verify: PROBLEM
  hollowmere-publish: error: WHAT
A progress line is drawn only when standard error is a terminal.

Exit codes:
  0  success
  1  input refused: a file or folder breaks a publishing rule; nothing written
  2  usage: unknown command or option, missing or invalid argument
  3  I/O failure: a file could not be read or written (e.g. the disk is full),
     or another run holds the store's lock; the manifest was not changed
  4  verify failed: the store has no acceptable manifest, or a blob is
     missing or damaged
)";
}

int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, Progress* progress,
            StoreIo* io) {
    if (args.empty()) return usage(err, "missing command");
    const std::string& command = args[0];
    if (command == "--help" || command == "-h" || command == "help") {
        out << help_text();
        return kExitOk;
    }
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    for (const auto& a : rest)
        if (a == "--help" || a == "-h") {
            out << help_text();
            return kExitOk;
        }
    if (command == "build") return run_build(rest, out, err, progress, io);
    if (command == "verify") return run_verify(rest, out, err, progress);
    return usage(err, "unknown command '" + display_path(command) + "'");
}

}  // namespace hm
