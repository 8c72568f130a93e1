// HollowmereLauncher.exe: writes the launcher script to a private temporary
// directory, runs Windows PowerShell on it without a console window, waits for
// it and its output to end, and removes the directory again. It prints and
// shows nothing and always exits with 0; the only trace of a failure is the
// report file in the user's temporary directory.
//
// Before that it takes care of its own replacement (selfupdate.hpp): it
// promotes itself when it is a new exe started for that, or starts a new exe
// staged beside it and exits; and after the script it rolls back a new exe
// whose first session failed. What happened reaches the script in
// HOLLOWMERE_LAUNCHER_EVENT.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "result.hpp"
#include "runtext.hpp"
#include "selfupdate.hpp"
#include "win32.hpp"

namespace hm {
// The stamped launcher script, generated at build time by cmake/embed.cmake.
extern const unsigned char launcherScriptBytes[];
extern const std::size_t launcherScriptSize;
}  // namespace hm

using namespace hm;

namespace {

// Writes the failure report; a report that cannot be written is dropped.
void msg(const Failure& failure) {
    const Result<WString> temp = temp_dir();
    if (!temp) return;
    const std::string report = text(failure);
    (void)write_new_file(join_path({*temp, kReportFileName}),
                         std::span(reinterpret_cast<const unsigned char*>(report.data()), report.size()));
}

// Where this exe stands, and what this start did to it.
struct Launch {
    WString dir;        // the exe's folder
    ExeName self;       // what its name said when it started
    WString self_path;  // where its file is now
    WString canonical;  // the canonical exe's full path
    std::optional<WString> event;
    bool promoted_now = false;
    bool from_staged_name = false;
};

// The environment of this process with `changes` applied, as a block.
std::u16string environment(std::initializer_list<EnvChange> changes) {
    const std::vector<WString> entries = environment_entries();
    return environment_block(environment_with(entries, std::span(changes.begin(), changes.size())));
}

std::optional<Launch> find_self() {
    const Result<WString> path = module_path();
    if (!path) return std::nullopt;
    PathParts parts = split_path(*path);
    std::optional<ExeName> self = parse_exe_name(parts.name);
    if (parts.dir.empty() || !self) return std::nullopt;
    Launch launch;
    launch.canonical = join_path({parts.dir, canonical_name(self->stem)});
    launch.dir = std::move(parts.dir);
    launch.self = std::move(*self);
    launch.self_path = *path;
    return launch;
}

// A rename that another program may hold up for a while.
Result<void> move_retried(WView from, WView to) {
    Result<void> moved = move_file(from, to, true);
    for (int attempt = 1; !moved && attempt < kRenameAttempts && rename_retryable(moved.failure().code); ++attempt) {
        Sleep(kRenamePauseMs);
        moved = move_file(from, to, true);
    }
    return moved;
}

// A new exe (or the previous one, rolling back) takes the canonical name once
// the exe that started it has exited.
void promote(Launch& launch, std::uint32_t starter) {
    const std::optional<WString> handed_on = environment_variable(kEventVariable);
    wait_for_process(starter, kPromoteWaitMs);
    const bool canonical_exists = path_exists(launch.canonical);
    std::string old_sha = "-";
    if (canonical_exists && launch.self.kind == NameKind::staged) {
        if (Result<std::string> sha = file_sha256(launch.canonical, kStagedSizeLimit)) old_sha = *sha;
    }
    Result<void> done;
    if (promotion_keeps_previous(launch.self, canonical_exists)) {
        done = copy_file(launch.canonical, join_path({launch.dir, previous_name(launch.self.stem)}));
    }
    // Without the copy there would be nothing to roll back to: no rename then.
    if (done) done = move_retried(launch.self_path, launch.canonical);
    if (done) launch.self_path = launch.canonical;

    const PromotionOutcome outcome =
        promotion_outcome({launch.self, done ? std::nullopt : std::optional(done.failure().code), old_sha, handed_on});
    launch.promoted_now = outcome.promoted_now;
    launch.from_staged_name = outcome.from_staged_name;
    launch.event = outcome.event;
}

// Looks for a staged exe; returns true when one was started to take over.
bool staged_step(Launch& launch) {
    const Result<std::vector<WString>> names = file_names(launch.dir);
    if (!names) return false;
    const WString own = split_path(launch.self_path).name;
    std::vector<StagedFile> found;
    for (ExeName& name : staged_among(*names, launch.self.stem, own)) found.push_back({std::move(name), {}, 0});
    const auto path_of = [&](const StagedFile& file) {
        return join_path({launch.dir, staged_name(file.name.stem, file.name.sha)});
    };
    if (found.size() == 1) {
        Result<std::string> sha = file_sha256(path_of(found.front()), kStagedSizeLimit);
        if (sha) {
            found.front().content_sha = *sha;
        } else if (sha.failure().code == ERROR_FILE_TOO_LARGE) {
            found.front().content_sha = "";  // cannot be the exe its name promises
        } else {
            found.front().read_error = sha.failure().code;
        }
    }

    switch (decide_staged(found)) {
    case StagedAction::none:
    case StagedAction::unread: return false;
    case StagedAction::many: launch.event = event_staged_many(); return false;
    case StagedAction::damaged:
        (void)delete_file(path_of(found.front()));
        launch.event = event_staged_damaged(found.front().name.sha);
        return false;
    case StagedAction::start: {
        const StagedFile& file = found.front();
        const Result<void> started =
            start_detached(path_of(file), environment({{WString(kPromoteVariable), decimal_text(GetCurrentProcessId())},
                                                       {WString(kEventVariable), std::nullopt}}));
        if (started) return true;
        // Never tried again: the script learns of it and leaves it be.
        const WString failed = join_path({launch.dir, failed_name(file.name.stem, file.name.sha)});
        if (!move_file(path_of(file), failed, true)) (void)delete_file(path_of(file));
        launch.event = event_start_failed(file.name.sha, started.failure().code);
        return false;
    }
    }
    return false;
}

// After a failed first session: the previous exe is started to take its name back.
void roll_back(const Launch& launch, std::uint32_t status) {
    (void)start_detached(join_path({launch.dir, previous_name(launch.self.stem)}),
                         environment({{WString(kPromoteVariable), decimal_text(GetCurrentProcessId())},
                                      {WString(kEventVariable), event_rolled_back(launch.self.sha, status)}}));
}

int run() {
    std::optional<Launch> launch = find_self();
    if (launch) {
        const std::optional<WString> promote_text = environment_variable(kPromoteVariable);
        StartFacts facts{launch->self, promote_text ? parse_pid(*promote_text) : std::nullopt,
                         path_exists(launch->canonical)};
        switch (decide_start(facts)) {
        case StartAction::promote: promote(*launch, *facts.promote_pid); break;
        case StartAction::self_heal:
            if (move_file(launch->self_path, launch->canonical, false)) launch->self_path = launch->canonical;
            break;
        case StartAction::check_staged:
            if (staged_step(*launch)) return 0;
            break;
        case StartAction::run: launch->from_staged_name = launch->self.kind == NameKind::staged; break;
        }
    }

    const Result<WString> temp = temp_dir();
    if (!temp) {
        msg(temp.failure());
        return 0;
    }
    const Result<WString> dir = make_private_dir(*temp);
    if (!dir) {
        msg(dir.failure());
        return 0;
    }

    // Runs on every way out from here, after msg and after the host and its
    // output have ended.
    const TreeRemover remove_dir{*dir};

    const WString script = join_path({*dir, kScriptFileName});
    if (const Result<void> written = write_new_file(script, std::span(launcherScriptBytes, launcherScriptSize));
        !written) {
        msg(written.failure());
        return 0;
    }

    const WString host = join_path({windows_dir(), u"System32", u"WindowsPowerShell", u"v1.0", u"powershell.exe"});
    const WString elements[] = {host, u"-NoProfile", u"-ExecutionPolicy", u"Bypass", u"-File", path_for_child(script)};
    bool restarted = false;
    for (;;) {
        std::optional<WString> canonical;
        if (launch) canonical = launch->canonical;
        const Result<ChildRun> run =
            run_child(host, command_line(elements),
                      environment({{WString(kExeVariable), canonical},
                                   {WString(kEventVariable), launch ? launch->event : std::nullopt},
                                   {WString(kPromoteVariable), std::nullopt}}));

        std::optional<std::string> failure;
        if (!run) {
            failure = report_text(text(run.failure()), "", 0);
        } else if (run->wait) {
            failure = report_text(text(*run->wait), run->output.kept(), run->output.left_out());
        } else if (run->exit_code != 0) {
            failure = report_text(exit_status_text(run->exit_code), run->output.kept(), run->output.left_out());
        } else if (run->read) {
            failure = report_text(text(*run->read), run->output.kept(), run->output.left_out());
        }

        AfterAction after = failure ? AfterAction::report : AfterAction::done;
        if (launch) {
            AfterFacts facts;
            facts.host = {static_cast<bool>(run), run && !run->wait, run ? run->exit_code : 0};
            facts.promoted_now = launch->promoted_now;
            facts.previous_exists = path_exists(join_path({launch->dir, previous_name(launch->self.stem)}));
            facts.from_staged_name = launch->from_staged_name;
            facts.restarted = restarted;
            after = decide_after(facts);
            // A pipe that failed under a host that ended well is still reported.
            if (after == AfterAction::done && failure) after = AfterAction::report;
        }

        const auto report = [&] {
            if (failure) msg(Failure{*failure, {}, 0});
        };
        switch (after) {
        case AfterAction::done: return 0;
        case AfterAction::restart:
            restarted = true;
            launch->event.reset();
            if (staged_step(*launch)) return 0;
            continue;  // nothing to start: the script runs again and says why
        case AfterAction::report: report(); return 0;
        case AfterAction::roll_back:
            report();
            roll_back(*launch, run->exit_code);
            return 0;
        case AfterAction::mark_failed:
            report();
            // A running exe may be renamed: the old exe at the canonical name
            // runs at the next start, and this build is not tried again.
            (void)move_file(launch->self_path,
                            join_path({launch->dir, failed_name(launch->self.stem, launch->self.sha)}), true);
            return 0;
        }
        return 0;
    }
}

}  // namespace

int main() {
    // Inherited by the script host and what it starts: no dialog boxes for
    // critical errors, crashes or files that cannot be found.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    try {
        return run();
    } catch (...) {
        // Out of memory: there is nothing left to report with.
    }
    return 0;
}
