// Exit codes of hollowmere-publish; scripts and CI rely on them.
#pragma once

namespace hm {

enum ExitCode : int {
    kExitOk = 0,
    kExitRefused = 1,      // the input breaks a publishing rule; nothing was written
    kExitUsage = 2,        // bad command line
    kExitIo = 3,           // reading or writing failed (unreadable file, full disk, ...)
    kExitInvalid = 4,      // verify: the published store is incomplete or damaged
    kExitUnreachable = 5,  // verify --url: no answer at all (name lookup, connection or TLS handshake failed)
};

}  // namespace hm
