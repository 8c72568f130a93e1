// HollowmereLauncher.exe: writes the launcher script to a private temporary
// directory, runs Windows PowerShell on it without a console window, waits for
// it and its output to end, and removes the directory again. It prints and
// shows nothing and always exits with 0; the only trace of a failure is the
// report file in the user's temporary directory.

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "result.hpp"
#include "runtext.hpp"
#include "win32.hpp"

namespace hm {
// The stamped launcher script, generated at build time by cmake/embed.cmake.
extern const unsigned char launcherScriptBytes[];
extern const std::size_t launcherScriptSize;
}  // namespace hm

using namespace hm;

// Writes the failure report; a report that cannot be written is dropped.
static void msg(const Failure& failure) {
    const Result<WString> temp = temp_dir();
    if (!temp) return;
    const std::string report = text(failure);
    (void)write_new_file(join_path({*temp, kReportFileName}),
                         std::span(reinterpret_cast<const unsigned char*>(report.data()), report.size()));
}

int main() {
    // Inherited by the script host and what it starts: no dialog boxes for
    // critical errors, crashes or files that cannot be found.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    try {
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
        const WString elements[] = {host,      u"-NoProfile", u"-ExecutionPolicy",
                                    u"Bypass", u"-File",      path_for_child(script)};
        const Result<ChildRun> run = run_child(host, command_line(elements));
        if (!run) {
            msg(Failure{report_text(text(run.failure()), "", 0), {}, 0});
            return 0;
        }

        std::optional<std::string> failure;
        if (run->wait) {
            failure = text(*run->wait);
        } else if (run->exit_code != 0) {
            failure = exit_status_text(run->exit_code);
        } else if (run->read) {
            failure = text(*run->read);
        }
        if (failure) msg(Failure{report_text(*failure, run->output.kept(), run->output.left_out()), {}, 0});
    } catch (...) {
        // Out of memory: there is nothing left to report with.
    }
    return 0;
}
