/*
 * Turns the publisher's command line into calls on the build, verify, rollback, keygen, sign and
 * release operations, and renders what they return. run_cli picks a Command from the table that
 * commands() builds once. parse_args then splits the remaining words against that command's valued
 * options and flags. The command's run function checks how its options combine, fills an options
 * struct, calls the operation, and reports the result. The report is either one JSON document on
 * standard output or a text summary on standard output, with refusals, problems and warnings on
 * standard error. The same table also drives help_text and command_options, and every usage error
 * passes through usage(), which returns kExitUsage.
 */
#include "cli.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <charconv>
#include <initializer_list>
#include <ostream>
#include <string_view>
#include <sys/stat.h>
#include <utility>

#include "limits.hpp"
#include "path_rules.hpp"
#include "progress.hpp"
#include "publish.hpp"
#include "remote.hpp"
#include "signature.hpp"
#include "text.hpp"

#include <nlohmann/json.hpp>

namespace hm {

namespace {

// Prefix of every line written to standard error, and the program name used in the usage hint and
// in version_text.
constexpr const char* kName = "hollowmere-publish";

// Members keep the order written, so that the documents read as the README lists them.
using Json = nlohmann::ordered_json;

// Writes the reason plus a pointer to --help on the error stream and returns kExitUsage, so every
// caller can report and exit with a single `return usage(err, ...)`.
int usage(std::ostream& err, const std::string& why) {
    err << kName << ": " << why << "\n"
        << "Try '" << kName << " --help'.\n";
    return kExitUsage;
}

// More threads or requests than this only add contention.
constexpr unsigned kMaxJobs = 256;

// Shared by build, both forms of verify, rollback and release, so a bad --jobs gets the same
// message everywhere.
std::string jobs_usage() { return "--jobs takes a whole number from 1 to " + std::to_string(kMaxJobs); }

// Accepts only text that from_chars consumes entirely and that lies in 1..kMaxJobs: "8" passes,
// while "0", "300", "8x" and "-1" fail. `jobs` can be overwritten even when false is returned
// ("8x" stores 8), which does no harm because every caller then exits with a usage error.
bool parse_jobs(const std::string& text, unsigned& jobs) {
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), jobs);
    return ec == std::errc() && ptr == text.data() + text.size() && jobs >= 1 && jobs <= kMaxJobs;
}

// Splits "--name=value"; returns false for anything that is not an option.
bool split_option(const std::string& arg, std::string& name, std::string& value, bool& has_value) {
    // A word shorter than two characters or not starting with '-' is not an option; parse_args
    // also treats a lone "-" as positional before calling this.
    if (arg.size() < 2 || arg[0] != '-') return false;
    // Only the first '=' splits, so "--version=1=2" gives name "--version" and value "1=2", and
    // "--version=" gives an empty value with has_value true.
    const auto eq = arg.find('=');
    has_value = eq != std::string::npos;
    name = arg.substr(0, eq);
    value = has_value ? arg.substr(eq + 1) : std::string();
    return true;
}

// One command's arguments: valued options in the order given, flags, and the
// positional arguments ("--" ends the options; "-" is positional).
struct ParsedArgs {
    // Every valued option in command-line order, repeats kept. Each caller decides whether a
    // repeat adds (--key, --url, --prove-key) or overwrites (--version, --to).
    std::vector<std::pair<std::string, std::string>> values;
    // Flag names as given, possibly repeated; has_flag only asks whether one is present.
    std::vector<std::string> flags;
    std::vector<std::string> positional;
    std::string error;  // a usage error; empty when the arguments parse
};

// Walks the words once. After a bare "--", a lone "-" or a word not starting with '-', the word
// goes to positional. A flag matches only without '=', so "--dry-run=1" falls through and is an
// unknown option unless the name is also valued. A valued option without '=' takes the next word
// whatever it looks like, so ["--version", "--json"] sets the version to "--json". Example:
// ["--jobs", "4", "game", "out"] gives values {(--jobs, 4)} and positional [game, out]. The first
// error is stored and the partial result returned.
ParsedArgs parse_args(const std::vector<std::string>& args, const std::vector<std::string_view>& valued,
                      const std::vector<std::string_view>& flags, std::string_view command) {
    ParsedArgs parsed;
    bool options_done = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name, value;
        bool has_value = false;
        if (options_done || args[i] == "-" || !split_option(args[i], name, value, has_value)) {
            parsed.positional.push_back(args[i]);
            continue;
        }
        // Compares only the part before '=' with an entry of the command's option lists.
        const auto is = [&name](std::string_view candidate) { return name == candidate; };
        // Only a bare "--" ends option parsing; every later word, even one starting with '-', is
        // positional.
        if (name == "--" && !has_value) {
            options_done = true;
        } else if (!has_value && std::any_of(flags.begin(), flags.end(), is)) {
            parsed.flags.push_back(name);
        } else if (std::any_of(valued.begin(), valued.end(), is)) {
            if (!has_value) {
                // A valued option given as the last word has nothing left to take.
                if (i + 1 >= args.size()) {
                    parsed.error = "option " + name + " needs a value";
                    return parsed;
                }
                value = args[++i];
            }
            parsed.values.emplace_back(name, value);
        } else {
            // The message shows the whole word, including any "=value", passed through
            // display_path.
            parsed.error = "unknown option '" + display_path(args[i]) + "' for " + std::string(command);
            return parsed;
        }
    }
    return parsed;
}

// Where a command writes, and what it reports progress to and writes the store with.
struct Session {
    // Receives the summary and JSON documents; `err` receives refusals, problems, warnings, errors
    // and wait notices.
    std::ostream& out;
    std::ostream& err;
    // May be null; finish_progress checks before calling it.
    Progress* progress;
    // Passed on to build_release only; the other commands do not use it.
    StoreIo* io;
};

bool has_flag(const ParsedArgs& parsed, std::string_view flag) {
    return std::find(parsed.flags.begin(), parsed.flags.end(), flag) != parsed.flags.end();
}

// How many problem lines to print: --max-problems, or the default.
bool parse_max_problems(const std::string& text, std::size_t& max) {
    // Any whole number is accepted, including 0, which problems_json treats as no limit; unlike
    // --jobs there is no upper bound.
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), max);
    return ec == std::errc() && ptr == text.data() + text.size();
}

// Problems grouped by cause, one line each, then the count.
void print_problems(std::ostream& err, const std::vector<Problem>& problems, std::size_t max_lines,
                    std::string_view command, std::string_view noun_one, std::string_view noun_many) {
    // problem_lines does the grouping and the cut-off; each line it returns is prefixed with
    // program and command, e.g. "hollowmere-publish: verify: ...".
    for (const auto& line : problem_lines(problems, max_lines, noun_one, noun_many))
        err << kName << ": " << command << ": " << line << "\n";
}

void finish_progress(Progress* progress) {
    // Called right after the long operation returns and before any result is written, so the
    // progress line is closed before the summary appears.
    if (progress) progress->finish();
}

// --wait says that it queues, and behind whom, before it does: a cron job or
// CI log otherwise shows a run that hangs.
WaitNotice wait_notice(std::ostream& err) {
    // The lambda holds `err` by reference, so the stream must outlive the run it is handed to. The
    // flush makes the notice visible before the run blocks on the lock.
    return [&err](const std::string& text) { err << kName << ": " << text << "\n" << std::flush; };
}

// One JSON document on standard output, for scripts and CI. Names and paths
// that are not valid UTF-8 are written with U+FFFD, never refused.
void print_json(std::ostream& out, const Json& doc) {
    // Indents by two spaces and leaves ensure_ascii off, so non-ASCII text stays UTF-8. The
    // replace error handler turns invalid bytes into U+FFFD instead of throwing.
    out << doc.dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
}

// Groups problems by cause and emits at most max_groups groups (0: all). Each group carries its
// code, its cause, its full member count and up to kProblemExamples examples. Example: five groups
// with max_groups 3 give three entries and groups_left_out 2. total always counts every problem,
// not only those shown.
Json problems_json(const std::vector<Problem>& problems, std::size_t max_groups) {
    const std::vector<ProblemGroup> groups = group_problems(problems);
    Json list = Json::array();
    for (const auto& g : groups) {
        if (max_groups != 0 && list.size() == max_groups) break;
        Json examples = Json::array();
        for (std::size_t i = 0; i < g.members.size() && i < kProblemExamples; ++i)
            examples.push_back({{"subject", g.members[i]->subject}, {"detail", g.members[i]->detail}});
        list.push_back({{"code", code_name(g.members.front()->code)},
                        {"cause", g.cause},
                        {"count", g.members.size()},
                        {"examples", std::move(examples)}});
    }
    const std::size_t shown = list.size();
    return {{"total", problems.size()}, {"groups", std::move(list)}, {"groups_left_out", groups.size() - shown}};
}

// Null when no I/O error occurred, so a JSON reader can test the member directly.
Json error_json(const std::optional<IoError>& error) { return error ? Json(error->message()) : Json(nullptr); }

Json changes_json(const ReleaseChanges& c) {
    // since_version is null for a first release, where there is no earlier manifest to compare
    // with.
    return {{"since_version", c.first ? Json(nullptr) : Json(c.since_version)},
            {"added", c.added},
            {"changed", c.changed},
            {"removed", c.removed},
            {"download_bytes", c.download_bytes}};
}

std::string changes_text(const ReleaseChanges& c) {
    // A first release has nothing changed or removed, so only the added count and the download
    // size are given.
    if (c.first)
        return "no earlier release: " + counted(c.added, "file", "files") + ", a player downloads " +
               amount_text(c.download_bytes);
    return "since version " + c.since_version + ": " + counted(c.added, "file", "files") + " added, " +
           std::to_string(c.changed) + " changed, " + std::to_string(c.removed) + " removed; a player downloads " +
           amount_text(c.download_bytes);
}

// The options of build and rollback that decide how the release is issued;
// false with `error` for a bad value, false without it for another option.
bool take_issue_option(const std::string& name, const std::string& value, IssueOptions& issue, std::string& error) {
    // Only the path is stored here; the key file is not opened by this function.
    if (name == "--sign-key") {
        issue.sign_key = value;
        return true;
    }
    if (name == "--expires-in") {
        std::uint32_t days = 0;
        // The whole value must be a number in 1..kMaxExpiresDays. "30" sets 30 days, while "0" and
        // "30d" set the error and leave expires_days as it was.
        const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), days);
        if (ec != std::errc() || ptr != value.data() + value.size() || days < 1 || days > kMaxExpiresDays)
            error = "--expires-in takes a whole number of days from 1 to " + std::to_string(kMaxExpiresDays);
        else
            issue.expires_days = days;
        // True only when the option was consumed without error. False with `error` set lets the
        // caller tell a bad value apart from an option that is not an issue option.
        return error.empty();
    }
    return false;
}

// "; serial 7, signed, expires 2027-03-01T00:00:00Z", or for a staged release
// where it waits for its signature.
std::string issued_text(const Issued& issued, bool dry_run = false) {
    // Staged wins over signed and unsigned. dry_run changes only the staged wording, from where it
    // is staged to where it would be.
    std::string text = "; serial " + std::to_string(issued.serial);
    if (issued.staged && dry_run)
        text += ", would be staged in " + issued.staged_path.string();
    else if (issued.staged)
        text += ", staged in " + issued.staged_path.string() + " (sign it offline, then release)";
    else
        text += issued.is_signed ? ", signed" : ", not signed";
    if (!issued.expires.empty()) text += ", expires " + issued.expires;
    return text;
}

// Collects the flags first, then walks the valued options in order: --version overwrites,
// --prove-key accumulates, and issue options go through take_issue_option. Option combinations are
// checked before build_release runs, and build_release can still return a usage error of its own.
// Output is either the JSON document, written whatever the exit code, or text chosen by the exit
// code.
int run_build(const ParsedArgs& parsed, const Session& session) {
    auto& [out, err, progress, io] = session;
    BuildOptions options;
    options.io = io;
    options.progress = progress;
    bool have_version = false;
    options.no_launcher = has_flag(parsed, "--no-launcher");
    options.launcher_required = has_flag(parsed, "--launcher-required");
    options.allow_unsigned_launcher = has_flag(parsed, "--allow-unsigned-launcher");
    options.wait = has_flag(parsed, "--wait");
    options.on_wait = wait_notice(err);
    options.issue.stage = has_flag(parsed, "--stage");
    options.issue.unsigned_release = has_flag(parsed, "--unsigned");
    options.dry_run = has_flag(parsed, "--dry-run");
    const bool json = has_flag(parsed, "--json");
    for (const auto& [name, value] : parsed.values) {
        std::string bad;
        if (name == "--version") {
            options.version = value;
            have_version = true;
        } else if (name == "--launcher") {
            options.launcher_exe = value;
        } else if (name == "--prove-key") {
            options.prove_keys.emplace_back(value);
        } else if (take_issue_option(name, value, options.issue, bad)) {
        } else if (!bad.empty()) {
            return usage(err, bad);
        } else if (!parse_jobs(value, options.jobs)) {
            return usage(err, jobs_usage());
        }
    }
    const std::vector<std::string>& positional = parsed.positional;
    // Checks run in a fixed order and stop at the first, so only one usage problem is reported per
    // run.
    if (!have_version) return usage(err, "build needs --version TEXT");
    if (positional.size() != 2) return usage(err, "build needs GAME_DIR and OUT_DIR");
    // --no-launcher names no launcher, so it cannot also name one.
    if (options.no_launcher && !options.launcher_exe.empty())
        return usage(err, "--no-launcher and --launcher do not go together");
    // These three options only qualify a launcher exe, so they mean nothing without --launcher.
    if ((options.launcher_required || options.allow_unsigned_launcher || !options.prove_keys.empty()) &&
        options.launcher_exe.empty())
        return usage(err, "--launcher-required, --allow-unsigned-launcher and --prove-key go with --launcher EXE");
    options.game_dir = positional[0];
    options.out_dir = positional[1];

    const BuildResult r = build_release(options);
    finish_progress(progress);
    // build_release can find usage errors the parser cannot see; they are reported the same way as
    // parse errors.
    if (r.exit_code == kExitUsage) return usage(err, r.usage_error);
    if (json) {
        Json refusals = Json::array();
        for (const auto& refusal : r.refusals)
            refusals.push_back(
                {{"path", refusal.path}, {"code", refusal.rule}, {"rule", refusal.rule}, {"text", refusal.text}});
        // serial and changes are reported only for a successful run, while kept_as, signed, staged
        // and expires come from r.issued whatever the outcome.
        const bool done = r.exit_code == kExitOk;
        print_json(out, {{"command", "build"},
                         {"exit_code", r.exit_code},
                         {"dry_run", options.dry_run},
                         {"version", options.version},
                         {"files", r.files},
                         {"bytes", r.bytes},
                         {"blobs_written", r.blobs_written},
                         {"blobs_reused", r.blobs_reused},
                         {"bytes_written", r.bytes_written},
                         {"kept_as", r.issued.kept_as.empty() ? Json(nullptr) : Json(r.issued.kept_as)},
                         {"serial", done ? Json(r.issued.serial) : Json(nullptr)},
                         {"signed", r.issued.is_signed},
                         {"staged", r.issued.staged ? Json(r.issued.staged_path.string()) : Json(nullptr)},
                         {"expires", r.issued.expires.empty() ? Json(nullptr) : Json(r.issued.expires)},
                         {"changes", done ? changes_json(r.changes) : Json(nullptr)},
                         {"launcher", r.launcher ? Json({{"version", r.launcher->version},
                                                         {"sha256", r.launcher->sha256},
                                                         {"required", r.launcher->required},
                                                         {"carried_over", r.launcher_carried}})
                                                 : Json(nullptr)},
                         {"refusals", std::move(refusals)},
                         {"error", error_json(r.error)}});
        return r.exit_code;
    }
    switch (r.exit_code) {
    case kExitOk:
        // One sentence serves both modes. A dry run says "would publish", "to write" and
        // "present", where a real run says "published", "written" and "reused".
        out << (options.dry_run ? "would publish version " : "published version ") << options.version << ": "
            << counted(r.files, "file", "files") << ", " << amount_text(r.bytes) << "; "
            << counted(r.blobs_written, "blob", "blobs") << (options.dry_run ? " to write (" : " written (")
            << amount_text(r.bytes_written) << "), " << r.blobs_reused << (options.dry_run ? " present" : " reused")
            << issued_text(r.issued, options.dry_run) << "\n"
            << changes_text(r.changes) << "\n";
        if (r.launcher)
            out << "launcher " << r.launcher->version << " (" << r.launcher->sha256 << ", "
                << amount_text(r.launcher->size) << (r.launcher->required ? ", required" : "")
                << (r.launcher_carried ? ", carried over from the release served before" : "") << ")\n";
        // Printed last on a dry run, so the final line states that the store was left alone.
        if (options.dry_run) out << "dry run: nothing was written\n";
        break;
    case kExitRefused:
        // Every refusal is printed, not capped by a problem limit, and then the count.
        for (const auto& refusal : r.refusals)
            err << kName
                << ": refused: " << display_path(refusal.path)
                << ": " << refusal.rule << ": " << refusal.text << "\n";
        err << kName << ": " << counted(r.refusals.size(), "refusal", "refusals") << "; nothing was written\n";
        break;
    default:
        // Any other exit code, lock and I/O failures included, is printed as an error that left
        // the published manifest unchanged.
        err << kName << ": error: " << (r.error ? r.error->message() : std::string("unknown failure")) << "\n"
            << kName << ": the published manifest was not changed\n";
        break;
    }
    return r.exit_code;
}

// Which hosts could not be reached and what the others showed: "could not
// reach https://B (its blobs were not checked); checked https://A: 2 problems".
std::string unreached_text(const RemoteResult& r) {
    // A host counts as reached when r.unreached does not list it.
    const auto reached = [&r](const std::string& host) {
        return std::find(r.unreached.begin(), r.unreached.end(), host) == r.unreached.end();
    };
    // The first host is the one the manifest is read from. If it was not reached, nothing at all
    // could be checked. "the server" is named when hosts is empty.
    if (r.unreached.empty() || !reached(r.hosts.front()))
        return "could not reach " + (r.hosts.empty() ? std::string("the server") : r.hosts.front()) +
               " (nothing was checked)";
    std::string text = "could not reach ";
    for (std::size_t i = 0; i < r.unreached.size(); ++i) text += (i == 0 ? "" : ", ") + r.unreached[i];
    text += r.unreached.size() == 1 ? " (its blobs were not checked); checked "
                                    : " (their blobs were not checked); checked ";
    bool first = true;
    for (const auto& host : r.hosts) {
        if (!reached(host)) continue;
        const std::size_t found = std::count_if(r.problems.begin(), r.problems.end(), [&](const Problem& p) {
            return p.subject.compare(0, host.size() + 1, host + "/") == 0;
        });
        text += (first ? "" : ", ") + host + ": " + (found == 0 ? "no problems" : counted(found, "problem", "problems"));
        first = false;
    }
    return text;
}

// Handles verify whenever any --url is given. Options and flags that need the store on this
// machine are refused with a message saying so. OUT_DIR is optional, but --only-added requires it.
// Output follows the same pattern as the local verify: JSON whatever the exit code, or warnings,
// grouped problems and then a verdict line.
int run_verify_url(const ParsedArgs& parsed, std::ostream& out, std::ostream& err, Progress* progress) {
    RemoteOptions options;
    options.progress = progress;
    std::size_t max_problems = kDefaultMaxProblems;
    for (const auto& [name, value] : parsed.values) {
        if (name == "--url" && options.base_url.empty()) {
            options.base_url = value;
        } else if (name == "--url") {
            options.blob_urls.push_back(value);
        } else if (name == "--cacert") {
            // Checked here: libcurl would only report a failed handshake.
            struct stat st {};
            // stat follows symlinks, so a link to a regular file passes; a missing path or a
            // directory is refused here as a usage error.
            if (::stat(value.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                return usage(err, "--cacert: no such file: " + display_path(value));
            options.ca_file = value;
        } else if (name == "--resolve") {
            // is_resolve_entry decides the format; a rejected entry becomes a usage error that
            // shows an example.
            if (!is_resolve_entry(value))
                return usage(err, "--resolve takes HOST:PORT:ADDRESS, e.g. patch.example.net:443:203.0.113.7");
            options.resolve.push_back(value);
        } else if (name == "--max-problems") {
            if (!parse_max_problems(value, max_problems))
                return usage(err, "--max-problems takes a whole number (0: all)");
        } else if (name == "--jobs") {
            if (!parse_jobs(value, options.jobs)) return usage(err, jobs_usage());
        } else if (name == "--key") {
            options.keys.push_back(value);
        } else {
            // --keep, --web-user: they read the store on this machine.
            return usage(err, name + " works on OUT_DIR itself, not with --url");
        }
    }
    options.only_added = has_flag(parsed, "--only-added");
    const bool json = has_flag(parsed, "--json");
    // Any flag besides these two belongs to the local-store verify.
    for (const auto& flag : parsed.flags)
        if (flag != "--only-added" && flag != "--json")
            return usage(err, flag + " works on OUT_DIR itself, not with --url");
    // At most one positional word is allowed, and when given it is taken as OUT_DIR.
    if (parsed.positional.size() > 1) return usage(err, "verify --url takes at most one OUT_DIR");
    if (parsed.positional.size() == 1) options.out_dir = parsed.positional[0];
    if (options.only_added && !options.out_dir)
        return usage(err, "--only-added needs OUT_DIR: the kept manifests say what the current one added");

    const RemoteResult r = verify_remote(options);
    finish_progress(progress);
    // Usage errors that only verify_remote can detect are reported like parse errors.
    if (r.exit_code == kExitUsage) return usage(err, r.usage_error);
    if (json) {
        // blobs_also_at lists every host after the first. version is null when the manifest could
        // not be read, so "not read" differs from an empty version.
        print_json(
            out, {{"command", "verify"},
                  {"url", normal_base_url(options.base_url)},
                  {"blobs_also_at", r.hosts.size() > 1 ? std::vector<std::string>(r.hosts.begin() + 1, r.hosts.end())
                                                       : std::vector<std::string>()},
                  {"exit_code", r.exit_code},
                  {"unreached", r.unreached},
                  {"version", r.manifest_read ? Json(r.version) : Json(nullptr)},
                  {"entries", r.entries},
                  {"blobs", r.blobs},
                  {"blobs_left_out", r.blobs_skipped},
                  {"bytes", r.bytes},
                  {"connections", r.connections},
                  {"certificate_expires", r.certificate_expires.empty() ? Json(nullptr) : Json(r.certificate_expires)},
                  {"serial", r.serial ? Json(*r.serial) : Json(nullptr)},
                  {"signature_verified", r.signature_verified},
                  {"serial_against_history", r.serial_against_history},
                  {"warnings", r.warnings},
                  {"problems", problems_json(r.problems, max_problems)}});
        return r.exit_code;
    }
    // Warnings and grouped problems come before the verdict, so the last line on err states the
    // outcome.
    for (const auto& w : r.warnings) err << kName << ": warning: " << w << "\n";
    print_problems(err, r.problems, max_problems, "verify", "URL", "URLs");
    // An unreachable host gets its own summary, which names the hosts and says what was still
    // checked.
    if (r.exit_code == kExitUnreachable) {
        err << kName << ": verify failed: " << unreached_text(r) << "\n";
        return r.exit_code;
    }
    if (r.exit_code != kExitOk) {
        err << kName << ": verify failed: " << counted(r.problems.size(), "problem", "problems") << "\n";
        return r.exit_code;
    }
    out << "verified version " << r.version << " at " << r.hosts.front();
    for (std::size_t i = 1; i < r.hosts.size(); ++i) out << (i == 1 ? ", blobs also at " : ", ") << r.hosts[i];
    out << ": " << counted(r.entries, "entry", "entries") << ", " << counted(r.blobs, "blob", "blobs") << ", "
        << amount_text(r.bytes) << " over "
        << counted(static_cast<std::uint64_t>(r.connections), "connection", "connections");
    if (options.only_added)
        out << " (only what the current manifest added; " << counted(r.blobs_skipped, "blob", "blobs") << " left out)";
    // The serial and signature are mentioned only when keys were given and a serial was read.
    if (!options.keys.empty() && r.serial) {
        out << "; serial " << *r.serial << ", signature verified";
        if (!r.serial_against_history) out << " (without OUT_DIR the serial was not held against the store's history)";
    }
    out << "\n";
    return kExitOk;
}

// The warning of temporary files left in the store, as text and in --json's warnings.
std::string temporaries_warning(const VerifyResult& r) {
    return counted(r.temporaries.size(), "temporary file", "temporary files") + " (" +
           amount_text(r.temporary_bytes) +
           ") of an interrupted or running publication; the next build, rollback or verify --prune removes them";
}

// Verifies the local store, optionally pruning it. Any --url hands the whole call to
// run_verify_url before the local checks run. --cacert, --resolve and --only-added without --url
// are usage errors, as are --wait, --dry-run and --keep without --prune. The JSON document is
// written whatever the exit code. The text path prints an I/O error on its own; otherwise it
// prints warnings, problems, the permission fix and the verdict.
int run_verify(const ParsedArgs& parsed, const Session& session) {
    auto& [out, err, progress, io] = session;
    // True when the named valued option appears at least once.
    const auto given = [&](std::string_view option) {
        return std::any_of(parsed.values.begin(), parsed.values.end(),
                           [&](const auto& v) { return v.first == option; });
    };
    if (given("--url")) return run_verify_url(parsed, out, err, progress);
    for (const char* remote_only : {"--cacert", "--resolve"})
        if (given(remote_only)) return usage(err, std::string(remote_only) + " goes with --url");
    if (has_flag(parsed, "--only-added")) return usage(err, "--only-added goes with --url");
    std::size_t max_problems = kDefaultMaxProblems;

    VerifyOptions options;
    options.progress = progress;
    options.prune = has_flag(parsed, "--prune");
    options.wait = has_flag(parsed, "--wait");
    options.on_wait = wait_notice(err);
    options.dry_run = has_flag(parsed, "--dry-run");
    const bool json = has_flag(parsed, "--json");
    // --wait only matters for --prune, the one form of verify that takes the store's lock.
    if (options.wait && !options.prune) return usage(err, "--wait goes with --prune");
    if (options.dry_run && !options.prune)
        return usage(err, "--dry-run goes with --prune (verify itself changes nothing)");
    // Tracked apart from options.keep, whose value alone cannot show whether --keep was given, so
    // --keep without --prune can be refused.
    bool keep_given = false;
    for (const auto& [name, value] : parsed.values) {
        if (name == "--keep") {
            keep_given = true;
            // Parsed straight into options.keep; any whole number is accepted, 0 included.
            const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), options.keep);
            if (ec != std::errc() || ptr != value.data() + value.size())
                return usage(err, "--keep takes a whole number of kept manifests");
        } else if (name == "--web-user") {
            options.web_user = value;
        } else if (name == "--max-problems") {
            if (!parse_max_problems(value, max_problems))
                return usage(err, "--max-problems takes a whole number (0: all)");
        } else if (name == "--key") {
            options.keys.push_back(value);
        } else if (!parse_jobs(value, options.jobs)) {
            return usage(err, jobs_usage());
        }
    }
    if (keep_given && !options.prune) return usage(err, "--keep goes with --prune");
    const std::vector<std::string>& positional = parsed.positional;
    // The local form needs exactly one OUT_DIR; with none or two the message points at --url as
    // the other form.
    if (positional.size() != 1) return usage(err, "verify needs OUT_DIR or --url");
    options.out_dir = positional[0];

    const VerifyResult r = verify_store(options);
    finish_progress(progress);
    if (r.exit_code == kExitUsage) return usage(err, r.usage_error);
    // Built once for both outputs and shown only when some files were unreadable. Example: OUT_DIR
    // /srv/patch gives "chmod -R a+rX /srv/patch (and a+x ...)".
    const std::string fix =
        "chmod -R a+rX " + options.out_dir.string() + " (and a+x on each folder above it that is listed)";
    if (json) {
        Json prune = nullptr;
        // prune stays null unless pruning was asked for and the check succeeded.
        if (options.prune && r.exit_code == kExitOk)
            prune = {{"dry_run", options.dry_run},
                     {"manifests", r.pruned.manifests},
                     {"blobs", r.pruned.blobs},
                     {"temporaries", r.pruned.temporaries},
                     {"bytes", r.pruned.bytes}};
        std::vector<std::string> warnings = r.warnings;
        // Added to the copied warnings so that JSON carries it even on failure, whereas the text
        // output shows it only after a successful check.
        if (!r.temporaries.empty()) warnings.push_back(temporaries_warning(r));
        print_json(out, {{"command", "verify"},
                         {"exit_code", r.exit_code},
                         {"version", r.manifest_read ? Json(r.version) : Json(nullptr)},
                         {"entries", r.entries},
                         {"blobs", r.blobs},
                         {"problems", problems_json(r.problems, max_problems)},
                         {"fix", r.unreadable.empty() ? Json(nullptr) : Json(fix)},
                         {"temporaries", {{"count", r.temporaries.size()}, {"bytes", r.temporary_bytes}}},
                         {"prune", std::move(prune)},
                         {"serial", r.serial ? Json(*r.serial) : Json(nullptr)},
                         {"warnings", warnings},
                         {"error", error_json(r.error)}});
        return r.exit_code;
    }
    // An I/O failure is printed on its own, without warnings, problems or the fix line.
    if (r.exit_code == kExitIo) {
        err << kName << ": error: " << (r.error ? r.error->message() : std::string("unknown failure")) << "\n";
        return r.exit_code;
    }
    for (const auto& w : r.warnings) err << kName << ": warning: " << w << "\n";
    print_problems(err, r.problems, max_problems, "verify", "file", "files");
    // The chmod hint follows the problems it explains and comes before the verdict.
    if (!r.unreadable.empty()) err << kName << ": fix: " << fix << "\n";
    if (r.exit_code != kExitOk) {
        err << kName << ": verify failed: " << counted(r.problems.size(), "problem", "problems") << "\n";
        return r.exit_code;
    }
    if (!r.temporaries.empty()) err << kName << ": warning: " << temporaries_warning(r) << "\n";
    out << "verified version " << r.version << ": " << counted(r.entries, "entry", "entries") << ", "
        << counted(r.blobs, "blob", "blobs");
    if (!options.keys.empty() && r.serial) out << "; serial " << *r.serial << ", signature verified";
    if (options.prune)
        out << (options.dry_run ? "; would prune " : "; pruned ") << counted(r.pruned.blobs.size(), "blob", "blobs")
            << ", " << counted(r.pruned.manifests.size(), "kept manifest", "kept manifests") << ", "
            << counted(r.pruned.temporaries.size(), "temporary file", "temporary files") << " ("
            << amount_text(r.pruned.bytes) << ")";
    out << "\n";
    // A dry run lists each name it would remove, kept manifests first, then temporaries, then
    // blobs, each shown under launcher/.
    if (options.prune && options.dry_run) {
        for (const auto* list : {&r.pruned.manifests, &r.pruned.temporaries, &r.pruned.blobs})
            for (const auto& name : *list) out << "  would remove launcher/" << display_path(name) << "\n";
        out << "dry run: nothing was removed\n";
    }
    return kExitOk;
}

// Rollback and release refuse and fail alike: both only ever replace the
// current manifest, so a refusal says it was left as it was.
template <typename StoreResult>
int report_store_failure(std::ostream& err, const StoreResult& r, const char* command) {
    // Works for any result type with exit_code, usage_error, problems and error members, and is
    // only called with a non-zero exit code. kExitInvalid prints grouped problems capped at
    // kDefaultMaxProblems. Any other code except usage prints the single error, or "unknown
    // failure" when none was recorded.
    switch (r.exit_code) {
    case kExitUsage: return usage(err, r.usage_error);
    case kExitInvalid:
        print_problems(err, r.problems, kDefaultMaxProblems, command, "file", "files");
        err << kName << ": " << command << " refused: " << counted(r.problems.size(), "problem", "problems")
            << "; the manifest was not changed\n";
        break;
    default:
        err << kName << ": error: " << (r.error ? r.error->message() : std::string("unknown failure")) << "\n";
        break;
    }
    return r.exit_code;
}

// --json is allowed only with --list, and then the document is written whatever the exit code. In
// text mode a failure goes to report_store_failure. --list prints the kept manifests, with '*' for
// the current one and '?' for an unknown version. A rollback prints its target, whether it went
// back or forward, and how the new release was issued.
int run_rollback(const ParsedArgs& parsed, const Session& session) {
    auto& [out, err, progress, io] = session;
    RollbackOptions options;
    options.progress = progress;
    options.list = has_flag(parsed, "--list");
    options.wait = has_flag(parsed, "--wait");
    options.on_wait = wait_notice(err);
    options.issue.stage = has_flag(parsed, "--stage");
    options.issue.unsigned_release = has_flag(parsed, "--unsigned");
    const bool json = has_flag(parsed, "--json");
    // Only the listing has a JSON form; a real rollback reports in text.
    if (json && !options.list) return usage(err, "--json goes with --list");
    for (const auto& [name, value] : parsed.values) {
        std::string bad;
        if (name == "--to")
            options.to = value;
        else if (take_issue_option(name, value, options.issue, bad))
            continue;
        else if (!bad.empty())
            return usage(err, bad);
        else if (!parse_jobs(value, options.jobs))
            return usage(err, jobs_usage());
    }
    // --to picks a manifest to put back, which a listing never does.
    if (options.list && !options.to.empty()) return usage(err, "--list and --to do not go together");
    // Issue options only shape a new release, and --list never makes one.
    if (options.list && (options.issue.stage || !options.issue.sign_key.empty() || options.issue.expires_days ||
                         options.issue.unsigned_release))
        return usage(err, "--list changes nothing: it takes no --stage, --sign-key, --unsigned or --expires-in");
    // OUT_DIR is required for both the listing and the rollback itself.
    if (parsed.positional.size() != 1) return usage(err, "rollback needs OUT_DIR");
    options.out_dir = parsed.positional[0];

    const RollbackResult r = rollback_store(options);
    finish_progress(progress);
    if (json) {
        Json kept = Json::array();
        for (const auto& k : r.kept) kept.push_back({{"name", k.name}, {"version", k.version}, {"current", k.current}});
        print_json(out, {{"command", "rollback"},
                         {"exit_code", r.exit_code},
                         {"kept", std::move(kept)},
                         {"problems", problems_json(r.problems, kDefaultMaxProblems)},
                         {"error", error_json(r.error)}});
        return r.exit_code;
    }
    if (r.exit_code != kExitOk) return report_store_failure(err, r, "rollback");
    if (options.list) {
        for (const auto& k : r.kept)
            out << (k.current ? "* " : "  ") << k.name << "  " << (k.version.empty() ? "?" : k.version) << "\n";
    } else {
        out << (r.forward ? "rolled forward" : "rolled back") << " to version " << r.version
            << " (launcher/manifests/" << r.name << "): " << counted(r.entries, "entry", "entries") << ", "
            << counted(r.blobs, "blob", "blobs") << issued_text(r.issued) << "\n";
    }
    return r.exit_code;
}

// Needs exactly two paths. write_key_pair returns an error text on failure, which is printed as an
// error with kExitIo.
int run_keygen(const ParsedArgs& parsed, const Session& session) {
    auto& [out, err, progress, io] = session;
    if (parsed.positional.size() != 2) return usage(err, "keygen needs PRIVATE.pem and PUBLIC.pem");
    if (auto e = write_key_pair(parsed.positional[0], parsed.positional[1])) {
        err << kName << ": error: " << *e << "\n";
        return kExitIo;
    }
    out << "wrote an RSA-" << kSigningKeyBits << " key pair: private key " << parsed.positional[0]
        << " (mode 0600: keep it offline), public key " << parsed.positional[1] << "\n";
    return kExitOk;
}

// Reads a manifest file given on the command line (at most one byte past the
// launcher's limit); false after printing why it cannot be read.
bool read_manifest_file(const std::filesystem::path& path, std::string& text, std::ostream& err) {
    // O_CLOEXEC keeps the descriptor from being inherited by any child process.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        err << kName << ": error: " << IoError{"cannot open", path.string(), errno}.message() << "\n";
        return false;
    }
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        // A read interrupted by a signal is retried instead of reported.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            err << kName << ": error: " << IoError{"cannot read", path.string(), errno}.message() << "\n";
            return false;
        }
        // The size check comes before the append. Reading therefore stops at end of file, or after
        // the first chunk read once the text has passed kMaxManifestBytes, and the caller detects
        // the oversize through text.size().
        if (n == 0 || text.size() > kMaxManifestBytes) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

// "version 4.8.2, serial 7, expires 2027-03-01T00:00:00Z"
std::string release_text(const ManifestReading& reading) {
    // A missing serial would show as 0; run_sign calls this only after refusing a manifest without
    // a serial.
    std::string text = "version " + reading.version + ", serial " + std::to_string(reading.serial.value_or(0));
    if (reading.expires) text += ", expires " + format_utc_time(*reading.expires);
    return text;
}

// Signs a staged manifest. The key is loaded first, so a bad key is a usage error before any
// manifest is read. Next, both files are read and the manifest is checked the way a launcher would
// take it. A summary and the comparison are printed before the signature is written. The only
// valued option is --against.
int run_sign(const ParsedArgs& parsed, const Session& session) {
    auto& [out, err, progress, io] = session;
    if (parsed.positional.size() != 2) return usage(err, "sign needs PRIVATE.pem and MANIFEST");
    std::optional<std::filesystem::path> against;
    // Each --against overwrites the previous one, so the last one given wins.
    for (const auto& [name, value] : parsed.values) against = value;
    const KeyReading key = load_private_key(parsed.positional[0]);
    // A key that cannot be loaded is reported as a usage error carrying the loader's message.
    if (!key.key) return usage(err, key.error);
    const std::filesystem::path manifest_path = parsed.positional[1];
    std::string text, against_text;
    if (!read_manifest_file(manifest_path, text, err)) return kExitIo;
    if (against && !read_manifest_file(*against, against_text, err)) return kExitIo;
    // What is signed is what players install: only a manifest they would take.
    const ManifestReading reading = read_manifest(text);
    // Every reason is collected before refusing, so one run lists them all: the reader's problems,
    // oversize, a missing serial and expiry problems.
    std::vector<std::string> problems = reading.problems;
    if (text.size() > kMaxManifestBytes) problems.push_back("longer than " + size_text(kMaxManifestBytes));
    if (!reading.serial) problems.push_back("no 'serial' (build --stage or rollback --stage writes one)");
    // Judged against the current clock. A manifest past its expiry is refused, and one close to it
    // only produces warnings, printed after the summary.
    ReleaseFindings expiry = check_expiry(reading, clock_seconds());
    for (auto& p : expiry.problems) problems.push_back(std::move(p.cause));
    // Each reason gets its own line naming the manifest, then one closing line, with exit code
    // kExitInvalid.
    if (!problems.empty()) {
        for (const auto& p : problems) err << kName << ": sign: " << manifest_path.string() << ": " << p << "\n";
        err << kName << ": nothing was signed\n";
        return kExitInvalid;
    }
    // What is about to be signed, so that the offline machine does not sign blind.
    std::uint64_t bytes = 0;
    // Sum of all entry sizes, shown in the summary line.
    for (const auto& e : reading.entries) bytes += e.size;
    out << "signing " << release_text(reading) << ": " << counted(reading.entries.size(), "file", "files") << ", "
        << amount_text(bytes) << "\n";
    if (against) {
        const ManifestReading before = read_manifest(against_text);
        // The compared manifest only has to parse; a problem with it is a usage error, not a
        // refusal of the manifest being signed.
        if (!before.problems.empty())
            return usage(err, "--against: " + against->string() + ": " + before.problems.front());
        out << changes_text(compare_releases(&before, reading.entries)) << "\n";
        // Both serials exist here: reading.serial was required above and before.serial is tested.
        // A compared serial equal to or above this one only produces a warning; signing still goes
        // ahead.
        if (before.serial && *before.serial >= *reading.serial)
            err << kName << ": warning: the release compared with has serial " << *before.serial
                << ", not below this one's " << *reading.serial
                << ": a later release went live since this one was staged, or the comparison is with the wrong file\n";
    } else {
        out << "not compared with a live release (--against MANIFEST compares)\n";
    }
    for (const auto& w : expiry.warnings) err << kName << ": warning: " << w << "\n";
    // The signature sits next to the manifest with ".sig" appended, e.g. staged.json gives
    // staged.json.sig.
    const std::filesystem::path sig_path = manifest_path.string() + ".sig";
    const std::string temp = sig_path.string() + ".tmp";
    // Signs exactly the bytes read from disk, so the signature matches the file as it stands.
    const std::string signature = sign_bytes(key.key.get(), text);
    {
        // Written to a .tmp name (truncated if left over), flushed with fsync, then renamed over
        // MANIFEST.sig, so the .sig path holds either its old content or the complete new
        // signature. On any failure the temporary is unlinked and errno from the failed step is
        // reported.
        Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!fd.valid() || write_all(fd.get(), signature) != 0 || ::fsync(fd.get()) != 0 ||
            ::rename(temp.c_str(), sig_path.c_str()) != 0) {
            err << kName << ": error: " << IoError{"cannot write", sig_path.string(), errno}.message() << "\n";
            ::unlink(temp.c_str());
            return kExitIo;
        }
    }
    out << "signed " << release_text(reading) << ": " << sig_path.string() << "\n";
    return kExitOk;
}

// Puts a staged manifest live. At least one --key and exactly OUT_DIR and SIGNATURE are required,
// and any valued option other than --key can only be --jobs. Warnings are printed before the
// outcome, and failures go through report_store_failure. Success prints version, serial, entries
// and blobs.
int run_release(const ParsedArgs& parsed, const Session& session) {
    auto& [out, err, progress, io] = session;
    ReleaseOptions options;
    options.progress = progress;
    for (const auto& [name, value] : parsed.values) {
        if (name == "--key")
            options.keys.push_back(value);
        else if (!parse_jobs(value, options.jobs))
            return usage(err, jobs_usage());
    }
    if (options.keys.empty()) return usage(err, "release needs --key PUBLIC.pem");
    if (parsed.positional.size() != 2) return usage(err, "release needs OUT_DIR and SIGNATURE");
    options.out_dir = parsed.positional[0];
    options.signature = parsed.positional[1];

    const ReleaseResult r = release_staged(options);
    finish_progress(progress);
    for (const auto& w : r.warnings) err << kName << ": warning: " << w << "\n";
    if (r.exit_code != kExitOk) return report_store_failure(err, r, "release");
    out << "released version " << r.version << ", serial " << r.serial << ", signed: "
        << counted(r.entries, "entry", "entries") << ", " << counted(r.blobs, "blob", "blobs") << "\n";
    return r.exit_code;
}

}  // namespace

namespace {

// Declared ahead because build's table entry uses it as its appendix and the definition follows
// the table.
std::string refusal_help();

// A command: the options it takes, its help, and what runs it. Dispatch,
// --help and the usage errors all come from this one table.
struct Command {
    std::string_view name;
    std::vector<std::string_view> valued;  // options that take a value
    std::vector<std::string_view> flags;   // options that do not
    std::string usage;                     // its lines of the usage summary
    std::string text;                      // what it does and its options
    std::string appendix;                  // told after every command's text (build: the refusal rules)
    int (*run)(const ParsedArgs&, const Session&);

    // True when the option is in either list; help_text uses it to decide whether the shared
    // --wait/--json section applies.
    bool takes(std::string_view option) const {
        return std::find(valued.begin(), valued.end(), option) != valued.end() ||
               std::find(flags.begin(), flags.end(), option) != flags.end();
    }
};

// Built on first call as a function-local static and kept for the rest of the program, so the
// pointers find_command returns stay valid. The help texts splice in constants such as kMaxFiles,
// kMaxExpiresDays and kDefaultMaxProblems, so they state the same limits the code applies.
const std::vector<Command>& commands() {
    static const std::vector<Command> table = [] {
    const std::string max_files = std::to_string(kMaxFiles);
    return std::vector<Command>{
        {"build", {"--version", "--jobs", "--sign-key", "--expires-in", "--launcher", "--prove-key"},
         {"--wait", "--dry-run", "--json", "--stage", "--unsigned", "--no-launcher", "--launcher-required",
          "--allow-unsigned-launcher"},
         R"(  hollowmere-publish build --version TEXT [--sign-key PRIVATE.pem | --stage | --unsigned] [--expires-in DAYS]
                    [--launcher EXE [--launcher-required] [--allow-unsigned-launcher] [--prove-key NEW.pem]...
                    | --no-launcher]
                    [--dry-run] [--json] [--wait] [--jobs N] GAME_DIR OUT_DIR
)",
         R"(build    Publishes every file below GAME_DIR as patch version TEXT. Writes
         OUT_DIR/launcher/files/<sha256>.bin for each distinct content (to a
         temporary name, hashed as it is written, then renamed), keeps a copy
         of the manifest in OUT_DIR/launcher/manifests/ under its serial,
         then replaces OUT_DIR/launcher/manifest.json in one step. Blobs that
         are already present and correct are kept. Every path is first checked
         against the launcher's rules; if anything is refused, nothing is
         written. GAME_DIR must hold bin64/vesk.bin and at most )" +
             max_files + R"( files.
         Never published: GAME_DIR/.hollowmere-backups and files named
         .hm-download-*.tmp (the launcher's own). Symbolic links are refused,
         not followed. OUT_DIR may not lie inside GAME_DIR. Files are written
         0644 and new folders 0755 whatever the umask. Prints what changed
         since the release served before: files added, changed, removed, and
         what a player downloads.
         Every publication carries a serial, one more than the highest the
         store has published.
  --dry-run  Checks and compares everything, says what would be written, and
             writes nothing (takes no lock).
  --sign-key PRIVATE.pem  Signs the manifest: OUT_DIR/launcher/manifest.json.sig
             goes live right after it. Launchers built with the public key
             accept only signed manifests.
  --stage    Writes the manifest to OUT_DIR/launcher/staged.json instead, not
             served: copy it to the offline machine, run sign there, bring the
             .sig back and run release.
  --unsigned Publishes unsigned although the store's releases are signed
             (without --sign-key or --stage, build refuses then: launchers
             built with keys refuse an unsigned release).
  --expires-in DAYS  Launchers with pinned keys refuse the manifest after
             DAYS days (1 to )" + std::to_string(kMaxExpiresDays) + R"(): publish again before then.
  --launcher EXE  Names this launcher exe in the manifest (stored as a blob):
             launchers built with keys download it and run it from their
             next start. Its version, host and keys are read from the exe.
             Refused: an exe stamped for another host than the launcher
             served now, one without pinned keys, one that does not pin the
             --sign-key, and one without an Authenticode signature after one
             with it (unless --allow-unsigned-launcher). Without --launcher
             the launcher of the release served now is named again.
  --prove-key NEW.pem  The private key of a key the exe pins and the
             launcher served now does not: without it (or --sign-key with that
             key) such an exe is refused, so players never learn a key no one
             holds. Nothing is signed with it.
  --launcher-required  Players restart into the new launcher at once.
  --no-launcher  Names no launcher.
)",
         refusal_help(), run_build},
        {"verify", {"--jobs", "--url", "--cacert", "--keep", "--web-user", "--resolve", "--max-problems", "--key"}, {"--prune", "--wait", "--only-added", "--dry-run", "--json"},
         R"(  hollowmere-publish verify [--prune [--keep N] [--dry-run] [--wait]] [--web-user USER]
                    [--key PUBLIC.pem]... [--max-problems N] [--json] [--jobs N] OUT_DIR
  hollowmere-publish verify --url https://HOST[:PORT]... [--cacert FILE] [--resolve HOST:PORT:ADDRESS]
                    [--key PUBLIC.pem]... [--only-added] [--max-problems N] [--json] [--jobs N] [OUT_DIR]
)",
         R"(verify   Checks that OUT_DIR/launcher/manifest.json is acceptable to the
         launcher, that every blob it names exists with the right length
         and SHA-256, and that the web server's user can read them. Warns of
         temporary files that interrupted runs left.
  --prune    After a successful check, removes the kept manifests of all but
             the newest N releases (copies of one release count once; the
             served manifest's own copy always stays), blobs that
             neither the manifest nor a remaining kept manifest names, and
             temporary files of interrupted runs. Players still fetching an
             older manifest may need those blobs.
  --keep N   Releases whose kept manifests --prune leaves (default: )" +
             std::to_string(kDefaultKeptManifests) + R"().
  --dry-run  (with --prune) Lists what would be removed and its size; removes
             nothing.
  --web-user USER  The web server's worker user (default: www-data; when no
             such user exists, files must be readable by everyone).
  --url https://HOST[:PORT]
             Checks the live server instead, as the launcher meets it: fetches
             the manifest and every blob over HTTPS with TLS 1.2, checks each
             status, the headers deploy/nginx.conf sends (Content-Type and
             Cache-Control), and each blob's length and SHA-256. With OUT_DIR,
             the served manifest must be the one in OUT_DIR. Given again
             (blob mirrors the launcher was built with), each further host
             must serve every blob of the first host's manifest the same way.
             Warns when the server's certificate ends within )" +
             std::to_string(kCertificateWarningDays) + R"( days.
  --cacert FILE  Trusts the CA certificates in FILE instead of the system's.
  --key PUBLIC.pem  Also checks manifest.json.sig against the key (give
             the primary and the recovery key; one must verify it), that the
             manifest has a serial and, with OUT_DIR, that it is the highest
             the store has published, and that the expiry time, if any, lies
             ahead (a warning within )" +
             std::to_string(kExpiryWarningDays) + R"( days). Without it, a store whose
             releases are signed must still have its signature, and with
             --url serve the store's own.
  --resolve HOST:PORT:ADDRESS  Sends the requests for HOST:PORT to ADDRESS
             (one mirror or edge behind a shared name); may be repeated.
  --only-added  (with OUT_DIR) Fetches only the blobs that the current
             manifest names and the kept manifest before it does not.
  --max-problems N  Lines of problems printed (default: )" +
             std::to_string(kDefaultMaxProblems) + R"(; 0: all). Problems
             with the same cause share one line with a count and examples.
  --jobs N   Files hashed, or requests made, at once (default: one per
             processor; )" +
             std::to_string(kDefaultRemoteJobs) + R"( requests with --url).
)",
         {}, run_verify},
        {"rollback", {"--to", "--jobs", "--sign-key", "--expires-in"}, {"--list", "--wait", "--json", "--stage", "--unsigned"},
         R"(  hollowmere-publish rollback [--to NAME|VERSION] [--sign-key PRIVATE.pem | --stage | --unsigned]
                    [--expires-in DAYS] [--wait] [--jobs N] OUT_DIR
  hollowmere-publish rollback --list [--json] OUT_DIR
)",
         R"(rollback Puts the release served before the current one went live back as
         OUT_DIR/launcher/manifest.json in one step, after checking that every
         blob it names is present and sound; nothing changes otherwise. Run
         again, it goes one release further back. Keeps a copy like build.
  --to NAME|VERSION  Puts back this kept manifest instead (a name from
             --list), or the newest kept manifest of that version; going to
             one published later says "rolled forward".
  --list     Lists the kept manifests, oldest first; '*' marks the current one.
         The release goes back under a new serial (launchers refuse a lower
         one), so with signed launchers give --sign-key or --stage, and
         --expires-in as for build; where the store's releases are signed,
         only --unsigned puts one back unsigned.
)",
         {}, run_rollback},
        {"keygen", {}, {},
         R"(  hollowmere-publish keygen PRIVATE.pem PUBLIC.pem
)",
         R"(keygen   Writes a new RSA-)" + std::to_string(kSigningKeyBits) + R"( key pair: PRIVATE.pem (mode 0600) and PUBLIC.pem.
         Never overwrites a file.
)",
         {}, run_keygen},
        {"sign", {"--against"}, {},
         R"(  hollowmere-publish sign [--against LIVE.json] PRIVATE.pem MANIFEST
)",
         R"(sign     On the offline machine: checks MANIFEST (a staged manifest), shows
         what it signs (version, serial, expiry, files, size) and writes its
         signature to MANIFEST.sig. Refuses an expired manifest and warns
         within )" + std::to_string(kExpiryWarningDays) + R"( days of its expiry.
  --against LIVE.json  Also shows what changed since that release (the live
             manifest, or the last one you signed): files added, changed,
             removed, and what a player downloads.
)",
         {}, run_sign},
        {"release", {"--key", "--jobs"}, {},
         R"(  hollowmere-publish release --key PUBLIC.pem [--key PUBLIC.pem]... [--jobs N] OUT_DIR SIGNATURE
)",
         R"(release  Puts the staged manifest live with SIGNATURE (made by sign), after
         checking the signature against the public key(s), that no later
         serial overtook it since it was staged, that it has not expired,
         and its blobs.
)",
         {}, run_release},
    };
    }();
    return table;
}

// Exact-name linear search. A null result becomes either the full help or an "unknown command"
// usage error in run_cli.
const Command* find_command(std::string_view name) {
    for (const auto& c : commands())
        if (c.name == name) return &c;
    return nullptr;
}

// Lists build's refusal rule names, with the limits inserted from the same constants the checks
// use.
std::string refusal_help() {
    return R"(Refusal rules (build): empty, blank, too-long (over )" + std::to_string(kMaxPathUtf16) +
           R"( UTF-16 code units),
leading-slash, colon, double-slash, control-char (U+0000 to U+001F),
empty-segment, dot-segment, trailing-dot, trailing-space, windows-char
(" < > | ? *), backslash, reserved-name (CON, PRN, AUX, NUL, CONIN$, CONOUT$,
COM0-COM9, LPT0-LPT9 in any case, also with an extension), invalid-utf8,
case-duplicate (paths equal apart from letter case), too-large (over
)" + size_text(kMaxFileSize) +
           R"(), too-many-files (over )" + std::to_string(kMaxFiles) + R"(), missing-client
(no bin64/vesk.bin), manifest-too-large (over )" +
           size_text(kMaxManifestBytes) + R"(),
symlink, special-file, game-dir, out-dir, out-inside-game, game-inside-out;
with --launcher EXE: launcher-unreadable, launcher-size, launcher-not-stamped,
launcher-without-keys, launcher-other-host, launcher-without-signing-key,
launcher-new-key-unproven, launcher-unsigned-release,
launcher-without-authenticode, launcher-member-invalid.
)";
}

// Options that several commands share; keygen, sign and release take none of them.
std::string shared_options_help() {
    return R"(Options of several commands:
  --wait     (build, rollback, verify --prune) Queues behind another run that
             holds OUT_DIR/.hm-publish.lock instead of exiting with 3, and
             says whom it waits for.
  --json     (build, verify, verify --url, rollback --list) Writes one JSON
             document to standard output instead of text (members: README).
)";
}

// Appended to every help text, whether it covers one command or all of them.
std::string common_help() {
    return R"(Output: a summary on standard output. Refusals, problems, warnings and errors
go to standard error, one per line:
  hollowmere-publish: refused: PATH: RULE: explanation
  hollowmere-publish: verify: PROBLEM
  hollowmere-publish: warning: WHAT
  hollowmere-publish: error: WHAT
A progress line is drawn only when standard error is a terminal.

Exit codes:
  0  success
  1  input refused: a file or folder breaks a publishing rule; nothing written
  2  usage: unknown command or option, missing or invalid argument (also
     rollback --to naming no kept manifest or version)
  3  I/O failure: a file could not be read or written (e.g. the disk is full),
     or another run holds the store's lock; the manifest was not changed;
     keygen: a key file already exists (never overwritten)
  4  verify failed: the store or server has no acceptable manifest, or a blob
     is missing, damaged or unreadable; rollback refused: the earlier version
     is not sound; sign or release refused: the manifest or signature does not
     qualify
  5  verify --url could not reach the server, or a blob host: name lookup,
     connection or TLS handshake failed; the last line names the host
)";
}

}  // namespace

// An empty command selects every command; otherwise only the matching entry is included. A name
// that matches none leaves just the "Usage:" header and the common help. Usage lines, descriptions
// and appendices are gathered separately so that all usage lines come first. The shared-options
// section is added only when a shown command takes --wait or --json, so keygen, sign and release
// help leave it out.
std::string help_text(std::string_view command) {
    std::string usage_lines = "Usage:\n", body, appendix;
    bool shared_options = false;
    for (const auto& c : commands()) {
        if (!command.empty() && c.name != command) continue;
        usage_lines += c.usage;
        body += c.text;
        if (!c.appendix.empty()) appendix.append("\n").append(c.appendix);
        shared_options = shared_options || c.takes("--wait") || c.takes("--json");
    }
    // The top-level forms appear only in the full help.
    if (command.empty()) usage_lines += "  hollowmere-publish --version\n  hollowmere-publish [COMMAND] --help\n";
    std::string text = usage_lines;
    text.append("\n").append(body).append(appendix);
    if (shared_options) text.append("\n").append(shared_options_help());
    return text.append("\n").append(common_help());
}

// One entry per command, in table order, listing its valued options and then its flags.
std::vector<CommandOptions> command_options() {
    std::vector<CommandOptions> list;
    for (const auto& c : commands()) {
        CommandOptions o{std::string(c.name), {}};
        for (const auto* options : {&c.valued, &c.flags})
            for (const auto option : *options) o.options.emplace_back(option);
        list.push_back(std::move(o));
    }
    return list;
}

// HM_PUBLISH_VERSION is a macro expanding to the version text, placed after the program name.
std::string version_text() { return std::string(kName) + " " + HM_PUBLISH_VERSION + "\n"; }

// The dispatch order matters. Top-level help and --version are checked on the first word. Then
// --help or -h anywhere after the command wins over parsing, even after "--" or in a value
// position, so `build --version --help` shows build's help. An unknown command with --help gets
// the full help, and without it a usage error. Only then are the words parsed against the
// command's lists and passed to its run function.
int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, Progress* progress,
            StoreIo* io) {
    if (args.empty()) return usage(err, "missing command");
    const std::string& command = args[0];
    if (command == "--help" || command == "-h" || command == "help") {
        // "help build" shows one command; "--help build" and "-h build" show everything, since
        // only the word "help" takes a following argument.
        out << help_text(args.size() > 1 && command == "help" ? args[1] : std::string());
        return kExitOk;
    }
    if (command == "--version") {
        out << version_text();
        return kExitOk;
    }
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    const Command* found = find_command(command);
    for (const auto& a : rest)
        if (a == "--help" || a == "-h") {
            // found is null for an unknown command, so its help falls back to the full text.
            out << help_text(found ? command : std::string());
            return kExitOk;
        }
    if (!found) return usage(err, "unknown command '" + display_path(command) + "'");
    const ParsedArgs parsed = parse_args(rest, found->valued, found->flags, found->name);
    if (!parsed.error.empty()) return usage(err, parsed.error);
    return found->run(parsed, Session{out, err, progress, io});
}

}  // namespace hm
