#!/usr/bin/env python3
"""A programmable, misbehaving HTTPS server for the launcher's tests.

Standard library only. Listens on 127.0.0.1 on a free port and answers each
path as its route says. Routes come from a JSON file that is read again on
every request, so a test can change them while the server runs (replace the
file in one rename). Every request is appended to a JSON-lines log when it
arrives, and a second line records how its response ended.

  patchserver.py --cert PEM --key PEM --routes FILE --log FILE
                 [--ready-file FILE] [--min-tls 1.2] [--max-tls 1.3]
                 [--no-handshake]

--no-handshake: accept connections and never answer, not even the TLS
handshake; each is logged as {"event": "connection"} and held until the
client goes away.

Routes file: {"<path>": ROUTE, ...} or [{"path": "<path>", ...ROUTE}, ...];
"<path>" matches the request path without its query; "*" matches any path
that has no route of its own. Member names are read without regard to case.
ROUTE members, all optional:
  status         HTTP status, default 200 (302 when redirect is set)
  reason         reason phrase instead of the standard one
  redirect       value of the Location header
  headers        {name: value} added to the response
  contentType    Content-Type header; default application/octet-stream;
                 null or "" sends none
  body           the body: a text (sent as UTF-8) or a list of byte values
  bodyBase64     the body as base64
  bodyFile       the body: this file's bytes, streamed
  zeros          the body: this many zero bytes
  endless        true: zeros without end, until the client goes away
  flipByte       offset of one byte to change (inverted); negative counts
                 from the end of the body
  contentLength  true (default): announce the body's length; false: no
                 Content-Length, the body ends when the connection closes
                 (cleanly, with a TLS close_notify)
  headerDelayMs  wait this long before sending the status line
  stallAfter     after this many body bytes, send nothing more for
  stallSeconds   this many seconds (null or absent: until the client goes
                 away), keeping the connection open, then go on
  trickle        {"bytes": K, "intervalMs": T}: K bytes every T ms
  closeAfter     after this many body bytes, drop the connection abruptly
                 (no TLS close_notify), whatever was announced
  ranged         a ROUTE answered instead when the request carries a Range
                 header (ranges are otherwise ignored: the route as given)
  first          a ROUTE answered instead to the first request of this path
                 since the routes file's content last changed (what was
                 served before a publication landed between two requests)

Log lines: {"event": "request", "id", "time", "method", "path",
"httpVersion", "tls", "headers": {lower-case name: value}, "route"} and
{"event": "end", "id", "status", "sent", "result"} where result is
"complete", "client-gone" or "closed-early".
"""

import argparse
import base64
import http.server
import json
import os
import select
import socket
import socketserver
import ssl
import sys
import threading
import time

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__
import serverutil  # noqa: E402

CHUNK = 65536
TLS_VERSIONS = {"1.1": ssl.TLSVersion.TLSv1_1, "1.2": ssl.TLSVersion.TLSv1_2, "1.3": ssl.TLSVersion.TLSv1_3}


class ClientGone(Exception):
    pass


class Log:
    def __init__(self, path):
        self._f = open(path, "a", encoding="utf-8")
        self._lock = threading.Lock()
        self._next = 0

    def new_id(self):
        with self._lock:
            self._next += 1
            return self._next

    def write(self, record):
        line = json.dumps(record, ensure_ascii=False) + "\n"
        with self._lock:
            self._f.write(line)
            self._f.flush()


def load_routes(path, server=None):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    data = json.loads(text)
    if server is not None:
        with server.seen_lock:
            if text != server.routes_text:
                server.routes_text = text
                server.seen_paths = set()
    if isinstance(data, list):
        items = [(str(r.get("path") if "path" in r else r.get("Path")), r) for r in data]
    elif isinstance(data, dict):
        items = list(data.items())
    else:
        raise ValueError("routes must be an object or an array")
    return {p: {str(k).lower(): v for k, v in r.items()} for p, r in items}


def body_source(route):
    """Returns (length or None for endless, iterator of byte blocks)."""
    if route.get("endless"):
        block = bytes(CHUNK)

        def forever():
            while True:
                yield block
        return None, forever()
    if route.get("bodyfile") is not None:
        path = route["bodyfile"]
        size = os.path.getsize(path)

        def from_file():
            with open(path, "rb") as f:
                while True:
                    b = f.read(CHUNK)
                    if not b:
                        return
                    yield b
        return size, from_file()
    if route.get("zeros") is not None:
        n = int(route["zeros"])

        def zeros():
            left = n
            while left > 0:
                k = min(left, CHUNK)
                yield bytes(k)
                left -= k
        return n, zeros()
    if route.get("bodybase64") is not None:
        data = base64.b64decode(route["bodybase64"])
    elif isinstance(route.get("body"), list):
        data = bytes(route["body"])
    elif route.get("body") is not None:
        data = str(route["body"]).encode("utf-8")
    else:
        data = b""
    return len(data), iter([data] if data else [])


def with_flipped_byte(blocks, offset):
    pos = 0
    for b in blocks:
        if pos <= offset < pos + len(b):
            b = bytearray(b)
            b[offset - pos] ^= 0xFF
            b = bytes(b)
        pos += len(b)
        yield b


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "patchserver"
    sys_version = ""

    def log_message(self, format, *args):  # the JSON log replaces http.server's
        pass

    def do_GET(self):
        self.respond(send_body=True)

    def do_HEAD(self):
        self.respond(send_body=False)

    do_POST = do_PUT = do_DELETE = do_OPTIONS = do_PATCH = do_GET

    # -- helpers -----------------------------------------------------------

    def client_gone(self):
        """True when the client closed its side (it sends nothing else while it
        waits for a response, so readable means end of stream)."""
        try:
            r, _, _ = select.select([self.connection], [], [], 0)
            if not r:
                return False
            return self.connection.recv(1) == b""
        except (OSError, ssl.SSLError, ValueError):
            return True

    def wait(self, seconds):
        """Sleeps, seconds=None for ever, returning early only by raising
        ClientGone when the client closes the connection."""
        end = None if seconds is None else time.monotonic() + seconds
        while True:
            left = 0.2 if end is None else min(0.2, end - time.monotonic())
            if left <= 0:
                return
            try:
                r, _, _ = select.select([self.connection], [], [], left)
            except (OSError, ValueError):
                raise ClientGone()
            if r and self.client_gone():
                raise ClientGone()

    def send(self, data):
        try:
            self.wfile.write(data)
        except (OSError, ssl.SSLError) as e:
            raise ClientGone() from e

    def drop_connection(self):
        # Abrupt end: no close_notify, the client sees a broken transfer.
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    # -- the response --------------------------------------------------------

    def respond(self, send_body):
        log = self.server.log
        rid = log.new_id()
        path = self.path.split("?", 1)[0]
        try:
            routes = load_routes(self.server.routes_file, self.server)
        except (OSError, ValueError) as e:
            routes = {}
            print(f"routes file unreadable: {e}", file=sys.stderr)
        key = path if path in routes else ("*" if "*" in routes else None)
        try:
            tls = self.connection.version()
        except (AttributeError, ValueError):
            tls = None
        log.write({
            "event": "request", "id": rid, "time": time.time(), "method": self.command,
            "path": self.path, "httpVersion": self.request_version, "tls": tls,
            "headers": self.header_dict(), "route": key,
        })
        route = routes.get(key) if key is not None else {
            "status": 404, "contenttype": "text/plain; charset=utf-8", "body": "no route for this path\n"}
        if route.get("first") is not None:
            with self.server.seen_lock:
                first = path not in self.server.seen_paths
                self.server.seen_paths.add(path)
            if first:
                route = {str(k).lower(): v for k, v in route["first"].items()}
        if route.get("ranged") is not None and self.headers.get("Range") is not None:
            route = {str(k).lower(): v for k, v in route["ranged"].items()}
        end = {"event": "end", "id": rid, "status": None, "sent": 0, "result": "complete"}
        try:
            self.serve_route(route, send_body, end)
        except ClientGone:
            end["result"] = "client-gone"
            self.close_connection = True
        except Exception as e:  # a broken route must not look like a server stall
            end["result"] = f"server-error: {e!r}"
            self.close_connection = True
            print(f"route {key!r} failed: {e!r}", file=sys.stderr)
        finally:
            log.write(end)

    def header_dict(self):
        out = {}
        for name, value in self.headers.items():
            k = name.lower()
            out[k] = f"{out[k]}, {value}" if k in out else value
        return out

    def serve_route(self, route, send_body, end):
        if route.get("headerdelayms"):
            self.wait(route["headerdelayms"] / 1000.0)

        redirect = route.get("redirect")
        status = int(route.get("status") or (302 if redirect else 200))
        end["status"] = status
        length, blocks = body_source(route)
        if route.get("flipbyte") is not None:
            if length is None:
                raise ValueError("flipByte needs a body of known length")
            off = int(route["flipbyte"])
            blocks = with_flipped_byte(blocks, off + length if off < 0 else off)
        announce = route.get("contentlength", True) is not False and length is not None

        self.send_response(status, route.get("reason"))
        if redirect:
            self.send_header("Location", redirect)
        ctype = route.get("contenttype", "application/octet-stream")
        if ctype:
            self.send_header("Content-Type", ctype)
        for name, value in (route.get("headers") or {}).items():
            self.send_header(name, str(value))
        if announce:
            self.send_header("Content-Length", str(length))
        else:
            self.close_connection = True
            self.send_header("Connection", "close")
        self.end_headers()
        if not send_body:
            return

        close_after = route.get("closeafter")
        stall_at = route.get("stallafter")
        stall_for = route.get("stallseconds")
        trickle = {str(k).lower(): v for k, v in (route.get("trickle") or {}).items()}
        step = int(trickle.get("bytes") or 0) or CHUNK
        interval = float(trickle.get("intervalms") or 0) / 1000.0
        sent = 0
        first = True

        def at_limits():
            nonlocal stall_at
            if stall_at is not None and sent >= stall_at:
                stall_at = None
                self.wait(stall_for)
            if close_after is not None and sent >= close_after:
                return True
            return False

        for block in blocks:
            while block:
                if at_limits():
                    end["sent"] = sent
                    end["result"] = "closed-early"
                    self.drop_connection()
                    return
                n = min(len(block), step)
                if stall_at is not None:
                    n = min(n, stall_at - sent)
                if close_after is not None:
                    n = min(n, close_after - sent)
                if interval and not first:
                    self.wait(interval)
                first = False
                self.send(block[:n])
                block = block[n:]
                sent += n
                end["sent"] = sent
        if at_limits():
            end["result"] = "closed-early"
            self.drop_connection()
            return
        if not announce:
            # The body ends with the connection: close it cleanly.
            try:
                self.connection.unwrap()
            except (OSError, ssl.SSLError, ValueError):
                pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    block_on_close = False
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        # TLS failures (a refused protocol version, an untrusted CA on the
        # client side) are part of the tests: note them in one line.
        exc = sys.exc_info()[1]
        self.log.write({"event": "error", "time": time.time(), "error": repr(exc)})


def hold_silently(listener, log):
    """Accepts connections and never answers; each is held until its client
    closes it."""
    def hold(conn):
        with conn:
            try:
                while conn.recv(65536):
                    pass
            except OSError:
                pass

    while True:
        conn, _ = listener.accept()
        log.write({"event": "connection", "time": time.time()})
        threading.Thread(target=hold, args=(conn,), daemon=True).start()


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--routes", required=True, help="JSON routes file, read on every request")
    p.add_argument("--log", required=True, help="JSON-lines request log")
    p.add_argument("--ready-file", help="written as JSON {port, pid} once listening; else PORT <n> on stdout")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--min-tls", choices=sorted(TLS_VERSIONS), default="1.2")
    p.add_argument("--max-tls", choices=sorted(TLS_VERSIONS), default="1.3")
    p.add_argument("--stderr", help="append diagnostics to FILE")
    p.add_argument("--no-handshake", action="store_true", help="accept connections and never answer (no TLS handshake)")
    args = p.parse_args()

    serverutil.redirect_stderr(args.stderr)
    load_routes(args.routes)  # fail at start on a broken file

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    if args.min_tls == "1.1":
        ctx.set_ciphers("DEFAULT@SECLEVEL=0")  # OpenSSL 3 refuses TLS 1.1 otherwise
    ctx.minimum_version = TLS_VERSIONS[args.min_tls]
    ctx.maximum_version = TLS_VERSIONS[args.max_tls]
    ctx.load_cert_chain(args.cert, args.key)

    if args.no_handshake:
        listener = socket.create_server(("127.0.0.1", args.port))
        log = Log(args.log)
        serverutil.tether(lambda: os._exit(0))
        serverutil.write_ready(args.ready_file, {"port": listener.getsockname()[1], "pid": os.getpid()})
        hold_silently(listener, log)
        return 0

    server = Server(("127.0.0.1", args.port), Handler)
    # The handshake runs in the connection's own thread on first read, so a
    # client that stalls it cannot block accepting others.
    server.socket = ctx.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    server.routes_file = os.path.abspath(args.routes)
    server.routes_text = None
    server.seen_paths = set()
    server.seen_lock = threading.Lock()
    server.log = Log(args.log)

    serverutil.tether(lambda: os._exit(0))
    serverutil.write_ready(args.ready_file, {"port": server.server_address[1], "pid": os.getpid()})
    try:
        server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
