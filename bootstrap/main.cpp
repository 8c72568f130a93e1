// HollowmereLauncher.exe: writes the launcher script to a private temporary
// directory, runs Windows PowerShell on it without a console window, waits for
// it and its output to end, and removes the directory again. It prints and
// shows nothing and always exits with 0; the only trace of a failure is the
// report file in the user's temporary directory.

#include <cstddef>
#include <optional>
#include <span>

#include "runtext.hpp"
#include "win32.hpp"

namespace hollowmere {
// The stamped launcher script, generated at build time by cmake/embed.cmake.
extern const unsigned char launcherScriptBytes[];
extern const std::size_t launcherScriptSize;
}  // namespace hollowmere

using namespace hollowmere;

// Writes the failure report; a report that cannot be written is dropped.
static void msg(const Failure& failure) {
  WString temp;
  if (tempDir(temp)) return;
  const std::string report = text(failure);
  writeNewFile(joinPath({temp, reportFileName}),
               std::span(reinterpret_cast<const unsigned char*>(report.data()), report.size()));
}

int main() {
  // Inherited by the script host and what it starts: no dialog boxes for
  // critical errors, crashes or files that cannot be found.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  try {
    WString temp;
    WString dir;
    std::optional<Failure> failure = tempDir(temp);
    if (!failure) failure = makePrivateDir(temp, dir);
    if (failure) {
      msg(*failure);
      return 0;
    }

    // Runs on every way out from here, after msg and after the host and its
    // output have ended.
    const TreeRemover removeDir{dir};

    const WString script = joinPath({dir, scriptFileName});
    if ((failure = writeNewFile(script, std::span(launcherScriptBytes, launcherScriptSize)))) {
      msg(*failure);
      return 0;
    }

    const WString host =
        joinPath({windowsDir(), u"System32", u"WindowsPowerShell", u"v1.0", u"powershell.exe"});
    const WString elements[] = {host, u"-NoProfile", u"-ExecutionPolicy", u"Bypass", u"-File", script};
    ChildRun run = runChild(host, commandLine(elements));

    if (run.start) {
      failure = run.start;
    } else if (run.wait) {
      failure = run.wait;
    } else if (run.exitCode != 0) {
      failure = Failure{exitStatusText(run.exitCode), {}, 0};
    } else if (run.read) {
      failure = run.read;
    }
    if (failure) msg(Failure{reportText(text(*failure), run.output), {}, 0});
  } catch (...) {
    // Out of memory: there is nothing left to report with.
  }
  return 0;
}
