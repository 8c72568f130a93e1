#!/usr/bin/env python3
"""Runs nginx as Debian's package would, with the Hollowmere site installed.

A copy of Debian's stock configuration (debian-nginx/, the nginx-common
package's files as shipped) goes to WORK/etc/nginx, with the stock default
site enabled as on a fresh install; deploy/debian/install-site then installs
the Hollowmere site into WORK/etc as an operator would into /etc. To run as
an ordinary user beside the machine's own nginx, every system path in the
composed files (/etc/..., /var/..., /run/...) is moved below WORK, the ports
80 and 443 become free loopback ports, IPv6 listeners and the worker user are
dropped, and a conf.d file adds temp folders below WORK. Nothing else of the
stock or site files changes.

  debiansite.py --root DIR --work DIR --test            nginx -t; its output, its exit code
  debiansite.py --root DIR --work DIR --dump            nginx -T; the composed configuration
  debiansite.py --root DIR --work DIR [--ready-file F]  serve until SIGTERM or the parent goes

The ready file (JSON) holds http and https (the ports), pid, nginxPid, work
and bin: a folder with `nginx` and `systemctl` for this instance, so the
certbot deploy hook runs here as on a server (`systemctl reload nginx`
becomes `nginx -s reload` for this instance).
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import time
import sys

sys.dont_write_bytecode = True
import nginxserver  # noqa: E402
import serverutil  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", ".."))
STOCK = os.path.join(HERE, "debian-nginx")
INSTALL_SITE = os.path.join(REPO, "deploy", "debian", "install-site")
HOST = "patch.example.net"
NGINX = nginxserver.NGINX
SYSTEM_PATH = re.compile(r"(?<![\w./-])/(etc|var|run)/")
LISTEN = re.compile(r"^(?P<indent>\s*)listen\s+(?P<v6>\[::\]:)?(?P<port>\d+)(?P<rest>[^;]*);", re.M)


class ComposeError(Exception):
    pass


def compose(work, root, ca_dir, http_port, https_port):
    """Builds WORK/etc as a fresh Debian server with the site installed;
    returns the path of the main file."""
    etc = os.path.join(work, "etc")
    nginx_dir = os.path.join(etc, "nginx")
    shutil.rmtree(etc, ignore_errors=True)
    shutil.copytree(STOCK, nginx_dir)
    for d in ("conf.d", "modules-enabled", "sites-enabled", "snippets"):
        os.makedirs(os.path.join(nginx_dir, d), exist_ok=True)
    # Debian's package links with an absolute path; a relative one keeps the
    # copy from ever reaching the machine's own file.
    os.symlink("../sites-available/default", os.path.join(nginx_dir, "sites-enabled", "default"))
    run = subprocess.run([INSTALL_SITE, "--etc", etc, HOST, root], capture_output=True, text=True)
    if run.returncode != 0:
        raise ComposeError(f"install-site exited {run.returncode}:\n{run.stdout}{run.stderr}")

    # The certificate as certbot leaves it, from the test CA.
    live = os.path.join(etc, "letsencrypt", "live", HOST)
    os.makedirs(live, exist_ok=True)
    shutil.copyfile(os.path.join(ca_dir, "server.pem"), os.path.join(live, "fullchain.pem"))
    shutil.copyfile(os.path.join(ca_dir, "server.key"), os.path.join(live, "privkey.pem"))
    for d in ("var/log/nginx", "run", "var/www/html/.well-known/acme-challenge", "tmp"):
        os.makedirs(os.path.join(work, d), exist_ok=True)

    ports = {"80": http_port, "443": https_port}

    def listen(m):
        if m.group("v6"):
            return f"{m.group('indent')}# (IPv6 listener dropped for the test)"
        port = ports.get(m.group("port"))
        if port is None:
            raise ComposeError(f"unexpected listen port {m.group('port')}")
        return f"{m.group('indent')}listen 127.0.0.1:{port}{m.group('rest')};"

    temp = os.path.join(nginx_dir, "conf.d", "test-temp-paths.conf")
    with open(temp, "w", encoding="utf-8") as f:
        for kind in nginxserver.compiled_temp_kinds():
            f.write(f"{kind}_temp_path {nginxserver.quote(os.path.join(work, 'tmp', kind))};\n")

    for path in composed_files(nginx_dir):
        if os.path.commonpath([path, work]) != work:
            raise ComposeError(f"composed file outside the work folder: {path}")
        with open(path, encoding="utf-8") as f:
            text = f.read()
        text = SYSTEM_PATH.sub(lambda m: f"{work}/{m.group(1)}/", text)
        text = LISTEN.sub(listen, text)
        if os.path.basename(path) == "nginx.conf":
            text = re.sub(r"^user\s+[^;]*;", user_line(), text, flags=re.M)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
    return os.path.join(nginx_dir, "nginx.conf")


def composed_files(nginx_dir):
    """The files nginx reads: the main file and what it includes."""
    files = [os.path.realpath(os.path.join(nginx_dir, "nginx.conf"))]
    for d in ("conf.d", "sites-enabled", "modules-enabled"):
        folder = os.path.join(nginx_dir, d)
        files += [os.path.realpath(os.path.join(folder, n)) for n in sorted(os.listdir(folder))]
    return files


def user_line():
    if os.geteuid() != 0:
        return "# (user: the test runs as an ordinary user)"
    # Workers must read test folders that only the caller can read.
    import pwd
    return f"user {pwd.getpwuid(os.geteuid()).pw_name};"


def nginx_args(work, conf):
    return ["-p", work + "/", "-c", conf, "-e", os.path.join(work, "var", "log", "nginx", "error.log")]


def write_bin(work, conf):
    """`nginx` and `systemctl` for this instance, for the deploy hook."""
    bin_dir = os.path.join(work, "bin")
    os.makedirs(bin_dir, exist_ok=True)
    args = " ".join(f"'{a}'" for a in nginx_args(work, conf))
    # Each call is written to bin/calls first, so a test can tell what was
    # asked (a reload that must not happen) without waiting for its effect.
    calls = os.path.join(bin_dir, "calls")
    scripts = {
        "nginx": f'#!/bin/sh\necho "nginx $*" >> \'{calls}\'\nexec {NGINX} {args} "$@"\n',
        "systemctl": ("#!/bin/sh\n# Only what the deploy hook asks of systemd.\n"
                      f'echo "systemctl $*" >> \'{calls}\'\n'
                      f'[ "$*" = "reload nginx" ] || {{ echo "systemctl stand-in: $*" >&2; exit 1; }}\n'
                      f"exec {NGINX} {args} -s reload\n"),
    }
    for name, text in scripts.items():
        path = os.path.join(bin_dir, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        os.chmod(path, 0o755)
    return bin_dir


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--root", required=True, help="the store (OUT_DIR) to serve")
    p.add_argument("--work", required=True, help="folder for the composed tree, logs and pid")
    p.add_argument("--ca-dir", default=nginxserver.DEFAULT_CA_DIR, help="output folder of make-ca.sh")
    mode = p.add_mutually_exclusive_group()
    mode.add_argument("--test", action="store_true", help="run nginx -t and exit with its code")
    mode.add_argument("--dump", action="store_true", help="print nginx -T and exit with its code")
    p.add_argument("--ready-file")
    p.add_argument("--stderr")
    args = p.parse_args()

    serverutil.redirect_stderr(args.stderr)
    work = os.path.realpath(args.work)
    root = os.path.abspath(args.root)
    ca_dir = os.path.abspath(args.ca_dir)
    os.makedirs(work, exist_ok=True)
    try:
        if args.test or args.dump:
            conf = compose(work, root, ca_dir, 8080, 8443)
            r = subprocess.run([NGINX, *nginx_args(work, conf), "-T" if args.dump else "-t"],
                               capture_output=True, text=True)
            sys.stdout.write(r.stdout + r.stderr if args.dump else r.stderr)
            return r.returncode
        return serve(args, work, root, ca_dir)
    except ComposeError as e:
        print(str(e), file=sys.stderr)
        return 1


def serve(args, work, root, ca_dir):
    stopping = []
    for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(s, lambda signum, _frame: stopping.append(signum))
    proc = None
    try:
        error_log = os.path.join(work, "var", "log", "nginx", "error.log")
        # Another process may take a chosen port before nginx binds it: choose again.
        for _attempt in range(5):
            http_port, https_port = nginxserver.free_port(), nginxserver.free_port()
            conf = compose(work, root, ca_dir, http_port, https_port)
            bin_dir = write_bin(work, conf)
            pid_file = os.path.join(work, "run", "nginx.pid")
            proc = subprocess.Popen([NGINX, *nginx_args(work, conf), "-g", "daemon off;"],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                    start_new_session=True, preexec_fn=nginxserver.die_with_parent)
            deadline = time.monotonic() + 15
            while nginxserver.read_pid(pid_file) != proc.pid and proc.poll() is None and time.monotonic() < deadline:
                time.sleep(0.02)
            if nginxserver.read_pid(pid_file) == proc.pid:
                break
            nginxserver.stop_nginx(proc)
            proc = None
            if "Address already in use" not in nginxserver.read_text(error_log):
                break
        if proc is None:
            raise ComposeError("nginx did not start:\n" + nginxserver.read_text(error_log))
        serverutil.tether(lambda: stopping.append("orphaned"))
        serverutil.write_ready(args.ready_file, {
            "http": http_port, "https": https_port, "pid": os.getpid(), "nginxPid": proc.pid,
            "work": work, "bin": bin_dir})
        while not stopping and proc.poll() is None:
            time.sleep(0.1)
        return 0 if stopping else 1
    finally:
        if proc is not None:
            nginxserver.stop_nginx(proc)


if __name__ == "__main__":
    sys.exit(main())
