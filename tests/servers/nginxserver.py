#!/usr/bin/env python3
"""Runs Debian's nginx with deploy/nginx.conf on 127.0.0.1 for tests.

The deploy file is rendered into a work folder: only the lines marked
"# test: NAME" are replaced (port, certificate, root, pid/log/temp paths), so
the tests exercise the operator's configuration as written, and nginx runs as
an ordinary user. The runner picks a free port, waits until nginx listens,
announces it (ready file or "PORT <n>" on stdout), and stays in the foreground
until SIGTERM/SIGINT or until its parent process goes away; then it stops
nginx and its workers.

  nginxserver.py --root DIR [--ca-dir DIR] [--work DIR] [--ready-file FILE]
  nginxserver.py --render-only --root DIR --port N --work DIR   (prints the config)
  nginxserver.py --conf revalidating-cache.conf --upstream https://127.0.0.1:PORT --root DIR ...
                 (a cache in front of that server)
"""

import argparse
import ctypes
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__
import serverutil  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
DEPLOY_CONF = os.path.normpath(os.path.join(HERE, "..", "..", "deploy", "nginx.conf"))
DEFAULT_CA_DIR = os.environ.get("HOLLOWMERE_TEST_CA") or "/tmp/hollowmere-test-ca"
NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
MARKER = re.compile(r"^(?P<indent>\s*)(?P<body>.*?)\s*#\s*test:\s*(?P<name>[A-Za-z0-9_]+)\s*$")
TEMP_KINDS = ("client_body", "proxy", "fastcgi", "uwsgi", "scgi")


class RenderError(Exception):
    pass


def quote(path):
    # nginx expands variables in some path directives: refuse what it would misread.
    if any(c in path for c in '"$\\;{}\n'):
        raise RenderError(f"path not usable in an nginx config: {path!r}")
    return f'"{path}"'


def compiled_temp_kinds():
    """Temp path directives exist only for modules built into this nginx."""
    info = subprocess.run([NGINX, "-V"], capture_output=True, text=True).stderr
    kinds = [k for k in TEMP_KINDS
             if f"--http-{k.replace('_', '-')}-temp-path" in info or f"--http-{k}-temp-path" in info]
    return kinds or ["client_body"]


def log_format(template):
    """' NAME' when the deployment's access_log line names a format, else ''."""
    for line in template.splitlines():
        m = MARKER.match(line)
        if m and m.group("name") == "access_log":
            words = m.group("body").rstrip(";").split()
            return f" {words[2]}" if len(words) > 2 else ""
    return ""


def render(template, *, port, root, cert, key, work, upstream=None):
    tmp = os.path.join(work, "tmp")
    user = []
    if os.geteuid() == 0:
        # Workers must read test folders that only the caller can read.
        import pwd
        user = [f"user {pwd.getpwuid(os.geteuid()).pw_name};"]
    replacements = {
        "user": user,
        "pid": [f"pid {quote(os.path.join(work, 'nginx.pid'))};"],
        "error_log": [f"error_log {quote(os.path.join(work, 'error.log'))} info;"],
        # The deployment's log format, if it names one, stays.
        "access_log": [f"access_log {quote(os.path.join(work, 'access.log'))}{log_format(template)};"],
        "temp_paths": [f"{k}_temp_path {quote(os.path.join(tmp, k))};" for k in compiled_temp_kinds()],
        "listen": [f"listen 127.0.0.1:{int(port)} ssl;"],
        "listen6": [],
        "ssl_certificate": [f"ssl_certificate {quote(cert)};"],
        "ssl_certificate_key": [f"ssl_certificate_key {quote(key)};"],
        "root": [f"root {quote(root)};"],
    }
    if upstream:
        # A cache in front of another server (tests/servers/revalidating-cache.conf).
        replacements["upstream"] = [f"proxy_pass {upstream};"]
        replacements["cache_path"] = [
            f"proxy_cache_path {quote(os.path.join(work, 'cache'))} levels=1 keys_zone=hm_cache:1m;"]
    seen = set()
    out = []
    for line in template.splitlines():
        m = MARKER.match(line)
        if not m:
            out.append(line)
            continue
        name = m.group("name")
        if name not in replacements:
            raise RenderError(f"unknown test marker '{name}' in {DEPLOY_CONF}")
        if name in seen:
            raise RenderError(f"test marker '{name}' appears twice in {DEPLOY_CONF}")
        seen.add(name)
        lines = replacements[name] or [f"# ({name}: not used in the test run)"]
        out.extend(m.group("indent") + l for l in lines)
    missing = sorted(set(replacements) - seen)
    if missing:
        raise RenderError(f"test markers missing from {DEPLOY_CONF}: {', '.join(missing)}")
    return "\n".join(out) + "\n"


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def die_with_parent():
    # Runs in the child before exec: nginx gets SIGTERM if this runner dies.
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def read_pid(path):
    try:
        with open(path, encoding="ascii") as f:
            return int(f.read().strip() or 0)
    except (OSError, ValueError):
        return 0


def start_nginx(args, work, template):
    """Starts nginx on a free port; retries when another process took the port
    between choosing and binding it. Returns (process, port)."""
    conf = os.path.join(work, "nginx.conf")
    err_log = os.path.join(work, "error.log")
    pid_file = os.path.join(work, "nginx.pid")
    last_error = ""
    for _ in range(5):
        port = args.port or free_port()
        with open(conf, "w", encoding="utf-8") as f:
            f.write(render(template, port=port, root=args.root, cert=args.cert, key=args.key, work=work,
                           upstream=args.upstream))
        open(err_log, "w").close()
        proc = subprocess.Popen(
            [NGINX, "-p", work + "/", "-c", conf, "-e", err_log, "-g", "daemon off; master_process on;"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True, preexec_fn=die_with_parent)
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            # nginx writes its pid file only after it has bound the port.
            if read_pid(pid_file) == proc.pid:
                return proc, port
            if proc.poll() is not None:
                break
            time.sleep(0.02)
        else:
            stop_nginx(proc)
            raise RuntimeError("nginx did not start within 15 s:\n" + read_text(err_log))
        last_error = read_text(err_log)
        if "Address already in use" not in last_error or args.port:
            raise RuntimeError(f"nginx exited with code {proc.returncode}:\n{last_error}")
    raise RuntimeError("nginx found no free port:\n" + last_error)


def read_text(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def stop_nginx(proc, grace=5.0):
    """Fast shutdown of the master (it waits for its workers), then SIGKILL to
    the whole process group for anything still there."""
    if proc.poll() is None:
        try:
            proc.send_signal(signal.SIGTERM)
            proc.wait(grace)
        except subprocess.TimeoutExpired:
            pass
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass
    try:
        proc.wait(grace)
    except subprocess.TimeoutExpired:
        pass


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--root", required=True, help="folder that holds launcher/manifest.json")
    p.add_argument("--ca-dir", default=DEFAULT_CA_DIR, help="output folder of make-ca.sh")
    p.add_argument("--conf", default=DEPLOY_CONF, help="nginx config to render")
    p.add_argument("--work", help="folder for the rendered config, logs, pid and temp files "
                                  "(default: a new temp folder, removed at exit)")
    p.add_argument("--port", type=int, default=0, help="fixed port (default: a free one)")
    p.add_argument("--upstream", help="with --conf revalidating-cache.conf: the server the cache stands before")
    p.add_argument("--ready-file", help="written as JSON {port, pid, nginxPid, work} once nginx listens")
    p.add_argument("--stderr", help="append this runner's diagnostics to FILE")
    p.add_argument("--render-only", action="store_true", help="print the rendered config and exit")
    args = p.parse_args()

    serverutil.redirect_stderr(args.stderr)
    args.root = os.path.abspath(args.root)
    args.cert = os.path.join(os.path.abspath(args.ca_dir), "server.pem")
    args.key = os.path.join(os.path.abspath(args.ca_dir), "server.key")
    with open(args.conf, encoding="utf-8") as f:
        template = f.read()

    own_work = not args.work
    work = os.path.abspath(args.work) if args.work else tempfile.mkdtemp(prefix="hm-nginx-")
    if args.render_only:
        sys.stdout.write(render(template, port=args.port or 443, root=args.root,
                                cert=args.cert, key=args.key, work=work, upstream=args.upstream))
        return 0
    if not os.path.isdir(args.root):
        print(f"root folder does not exist: {args.root}", file=sys.stderr)
        return 2
    for f in (args.cert, args.key):
        if not os.path.isfile(f):
            print(f"missing {f}; run make-ca.sh {args.ca_dir}", file=sys.stderr)
            return 2
    os.makedirs(os.path.join(work, "tmp"), exist_ok=True)

    stopping = []

    def on_signal(signum, _frame):
        stopping.append(signum)

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGHUP, on_signal)

    proc = None
    try:
        proc, port = start_nginx(args, work, template)
        serverutil.tether(lambda: stopping.append("orphaned"))
        serverutil.write_ready(args.ready_file, {
            "port": port, "pid": os.getpid(), "nginxPid": proc.pid, "work": work})
        while not stopping and proc.poll() is None:
            time.sleep(0.1)
        if proc.poll() is not None and not stopping:
            print(f"nginx exited on its own with code {proc.returncode}:\n"
                  + read_text(os.path.join(work, "error.log")), file=sys.stderr)
            return 1
        return 0
    except (RuntimeError, RenderError) as e:
        print(str(e), file=sys.stderr)
        return 1
    finally:
        if proc is not None:
            stop_nginx(proc)
        if own_work:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
