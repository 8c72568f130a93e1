#!/usr/bin/env python3
"""An HTTP proxy for the launcher's tests: tunnels HTTPS with CONNECT.

Standard library only. Listens on 127.0.0.1 on a free port and answers
CONNECT host:port by opening a TCP connection there and passing bytes both
ways until either side closes, as an office or school proxy does for HTTPS.
Only loopback targets are reached (127.0.0.1, ::1, localhost); any other
target, and any method but CONNECT, gets 403.

  connectproxy.py --log FILE [--ready-file FILE] [--stderr FILE]
                  [--require-sign-in]

--require-sign-in: answer every CONNECT with 407 Proxy Authentication
Required and a Basic challenge, as a proxy that wants a sign-in the client
does not have (a Proxy-Authorization header is logged, never accepted).

Log lines (JSON): {"event": "connect", "id", "target", "status",
"proxyAuthorization"} when a CONNECT is answered, and {"event": "closed",
"id", "target", "up", "down"} (bytes from client to target, and back) when a
tunnel ends.
"""

import argparse
import json
import os
import socket
import socketserver
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import serverutil  # noqa: E402

LOOPBACK = {"127.0.0.1", "::1", "localhost"}


class Log:
    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.next_id = 0

    def new_id(self):
        with self.lock:
            self.next_id += 1
            return self.next_id

    def write(self, record):
        line = json.dumps(record) + "\n"
        with self.lock, open(self.path, "a", encoding="utf-8") as f:
            f.write(line)


def read_head(sock):
    """The request line and headers, up to the blank line; None when the
    client went away first."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            return None
        data += chunk
        if len(data) > 65536:
            return None
    head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1")
    lines = head.split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return lines[0], headers


def pump(source, sink, counter, key):
    try:
        while True:
            chunk = source.recv(65536)
            if not chunk:
                break
            sink.sendall(chunk)
            counter[key] += len(chunk)
    except OSError:
        pass
    finally:
        # The other direction sees the end too.
        for s in (sink, source):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        server = self.server
        client = self.request
        head = read_head(client)
        if head is None:
            return
        request_line, headers = head
        parts = request_line.split(" ")
        rid = server.log.new_id()
        target = parts[1] if len(parts) == 3 else ""
        host, _, port = target.rpartition(":")
        host = host.strip("[]")
        record = {"event": "connect", "id": rid, "target": target,
                  "proxyAuthorization": headers.get("proxy-authorization")}
        if parts[0] != "CONNECT" or host not in LOOPBACK or not port.isdigit():
            record["status"] = 403
            server.log.write(record)
            client.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        if server.require_sign_in:
            record["status"] = 407
            server.log.write(record)
            body = b"Sign in to use this proxy.\r\n"
            client.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                           b"Proxy-Authenticate: Basic realm=\"test proxy\"\r\n"
                           b"Content-Type: text/plain\r\nConnection: close\r\n"
                           b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
            return
        try:
            upstream = socket.create_connection((host, int(port)), timeout=10)
            upstream.settimeout(None)
        except OSError:
            record["status"] = 502
            server.log.write(record)
            client.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        record["status"] = 200
        server.log.write(record)
        client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        counter = {"up": 0, "down": 0}
        back = threading.Thread(target=pump, args=(upstream, client, counter, "down"), daemon=True)
        back.start()
        pump(client, upstream, counter, "up")
        back.join()
        upstream.close()
        server.log.write({"event": "closed", "id": rid, "target": target,
                          "up": counter["up"], "down": counter["down"]})


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--log", required=True, help="JSON-lines log of the tunnels")
    p.add_argument("--ready-file", help="written as JSON {port, pid} once listening; else PORT <n> on stdout")
    p.add_argument("--stderr", help="append diagnostics to FILE")
    p.add_argument("--require-sign-in", action="store_true", help="answer every CONNECT with 407")
    args = p.parse_args()
    serverutil.redirect_stderr(args.stderr)
    server = Server(("127.0.0.1", 0), Handler)
    server.log = Log(args.log)
    server.require_sign_in = args.require_sign_in
    serverutil.tether(lambda: os._exit(0))
    serverutil.write_ready(args.ready_file, {"port": server.server_address[1], "pid": os.getpid()})
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
