"""Pieces shared by the test servers: diagnostics file, ready file, and the
tether that ends a server when the process that started it goes away."""

import json
import os
import sys
import threading
import time


def redirect_stderr(path):
    """Send this process's stderr (and that of its children) to a file, so a
    server started from a test run does not write into the test output."""
    if not path:
        return
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    os.dup2(fd, 2)
    os.close(fd)
    sys.stderr = open(2, "w", buffering=1, closefd=False)


def write_ready(path, info):
    """Announce that the server listens. Without a ready file the port goes
    to stdout as "PORT <n>". The file appears complete or not at all."""
    if path:
        tmp = f"{path}.{os.getpid()}.tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(info, f)
        os.replace(tmp, path)
    else:
        print(f"PORT {info['port']}", flush=True)


def tether(on_orphaned, interval=0.25):
    """Call on_orphaned() once the parent process has gone (this process is
    then re-parented), so a test host that dies cannot leave servers behind."""
    parent = os.getppid()

    def watch():
        while os.getppid() == parent:
            time.sleep(interval)
        on_orphaned()

    threading.Thread(target=watch, name="tether", daemon=True).start()
