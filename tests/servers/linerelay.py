#!/usr/bin/env python3
"""A player's line between the launcher and a local server: a TCP relay on
127.0.0.1 that forwards to --target-port as a line would carry it, since
these machines have no network emulation (no netem).

- One rate per direction, shared by every connection: a chunk leaves once the
  line is free and takes its length / rate on it (--rate-mbit; 0 or none:
  no limit).
- A fixed one-way delay on top (--delay-ms each way, so the round trip is
  twice that).
- Connecting costs a round trip: the client's first bytes leave one round
  trip after it connected, as after a TCP handshake.
- Each connection holds at most --window-kib of data on the line (a TCP
  window): a reader stops taking from the sender while that much is queued.

Not modelled: loss, slow start, queueing beyond the window.

  linerelay.py --target-port PORT --delay-ms MS [--rate-mbit R] [--ready-file FILE] [--stderr FILE]

Writes {"port": N, "pid": P} to the ready file once listening; prints the
figures ("connections": accepted so far) to the file --stats-file names at
exit and on SIGUSR1. Runs until SIGTERM or until its parent goes away.
"""

import argparse
import asyncio
import json
import os
import signal
import sys
import time

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import serverutil  # noqa: E402

# Small enough that connections interleave finely on a shared line (16 KiB is
# 1.3 ms at 100 Mbit/s), large enough for Python to keep up at that rate.
CHUNK = 16384


class Line:
    """One direction of the line: when it is next free to send."""

    def __init__(self, rate_bytes, delay):
        self.rate = rate_bytes
        self.delay = delay
        self.free_at = 0.0

    def schedule(self, now, size):
        """When a chunk of size bytes handed over at now arrives at the far end."""
        if self.rate <= 0:
            return now + self.delay
        start = max(now, self.free_at)
        self.free_at = start + size / self.rate
        return self.free_at + self.delay


async def pipe(reader, writer, line, window, not_before):
    # The reader puts each chunk on the line; the writer hands it over once it
    # has arrived. The window bounds what one connection has on the line.
    queue = asyncio.Queue(maxsize=max(1, window // CHUNK))

    async def read():
        try:
            while True:
                data = await reader.read(CHUNK)
                now = max(time.monotonic(), not_before)
                await queue.put((line.schedule(now, len(data)) if data else now + line.delay, data))
                if not data:
                    return
        except (ConnectionError, OSError):
            await queue.put((time.monotonic(), b""))

    async def write():
        try:
            while True:
                due, data = await queue.get()
                wait = due - time.monotonic()
                if wait > 0:
                    await asyncio.sleep(wait)
                if not data:
                    if writer.can_write_eof():
                        writer.write_eof()
                    else:
                        writer.close()
                    return
                writer.write(data)
                await writer.drain()
        except (ConnectionError, OSError):
            pass

    await asyncio.gather(read(), write())


class Relay:
    def __init__(self, target_port, rate_bytes, delay, window):
        self.target_port = target_port
        self.up = Line(rate_bytes, delay)
        self.down = Line(rate_bytes, delay)
        self.delay = delay
        self.window = window
        self.connections = 0
        self.open = 0
        self.most_open = 0

    async def handle(self, client_reader, client_writer):
        self.connections += 1
        self.open += 1
        self.most_open = max(self.most_open, self.open)
        # The handshake's round trip: nothing the client sends leaves before it.
        handshake_done = time.monotonic() + 2 * self.delay
        try:
            try:
                server_reader, server_writer = await asyncio.open_connection("127.0.0.1", self.target_port)
            except OSError:
                client_writer.close()
                return
            try:
                await asyncio.gather(
                    pipe(client_reader, server_writer, self.up, self.window, handshake_done),
                    pipe(server_reader, client_writer, self.down, self.window, 0.0))
            finally:
                for w in (client_writer, server_writer):
                    try:
                        w.close()
                    except OSError:
                        pass
        finally:
            self.open -= 1

    def stats(self):
        return {"connections": self.connections, "mostOpen": self.most_open}


async def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--target-port", type=int, required=True)
    p.add_argument("--delay-ms", type=float, required=True, help="one-way delay, each direction")
    p.add_argument("--rate-mbit", type=float, default=0.0, help="line rate per direction, shared (0: none)")
    p.add_argument("--window-kib", type=int, default=1024, help="data one connection may have on the line")
    p.add_argument("--ready-file")
    p.add_argument("--stats-file")
    p.add_argument("--stderr")
    args = p.parse_args()
    serverutil.redirect_stderr(args.stderr)
    relay = Relay(args.target_port, args.rate_mbit * 1e6 / 8, args.delay_ms / 1000.0, args.window_kib * 1024)
    server = await asyncio.start_server(relay.handle, "127.0.0.1", 0, backlog=512)
    loop = asyncio.get_running_loop()
    stop = asyncio.Event()

    def write_stats():
        if args.stats_file:
            tmp = f"{args.stats_file}.tmp"
            with open(tmp, "w", encoding="utf-8") as f:
                json.dump(relay.stats(), f)
            os.replace(tmp, args.stats_file)

    loop.add_signal_handler(signal.SIGTERM, stop.set)
    loop.add_signal_handler(signal.SIGINT, stop.set)
    loop.add_signal_handler(signal.SIGUSR1, write_stats)
    serverutil.tether(lambda: loop.call_soon_threadsafe(stop.set))
    serverutil.write_ready(args.ready_file, {"port": server.sockets[0].getsockname()[1], "pid": os.getpid()})
    async with server:
        await stop.wait()
    write_stats()


if __name__ == "__main__":
    asyncio.run(main())
