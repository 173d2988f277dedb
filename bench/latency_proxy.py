#!/usr/bin/env python3
"""A TCP proxy that makes loopback behave like a distant link, for benchmarks.

Every byte is delayed by half the round trip in each direction, and all
connections share one link of the given bandwidth per direction: a piece of
data occupies the link for len/bandwidth after the pieces sent before it,
then travels for half the round trip. (netem is not available here.)

    latency_proxy.py --listen PORT --to PORT --rtt-ms 60 --mbit 100

--listen 0 picks a free port; the port is printed on the first line of
standard output. --mbit 0 means no cap, --rtt-ms 0 no delay.
"""
import argparse
import asyncio
import time

PIECE = 16 * 1024


class Link:
    """One direction of the shared link: when it is next free."""

    def __init__(self, bytes_per_s):
        self.rate = bytes_per_s
        self.free_at = 0.0

    def delivery(self, size, now, delay):
        if self.rate <= 0:
            return now + delay
        self.free_at = max(self.free_at, now) + size / self.rate
        return self.free_at + delay


async def pump(reader, writer, link, delay):
    # A reader and a writer per direction: pieces are read as they come and
    # written when they would arrive, in order.
    queue = asyncio.Queue()

    async def deliver():
        while True:
            item = await queue.get()
            if item is None:
                break
            at, data = item
            wait = at - time.monotonic()
            if wait > 0:
                await asyncio.sleep(wait)
            writer.write(data)
            await writer.drain()
        try:
            writer.write_eof()
        except (OSError, RuntimeError):
            pass

    sender = asyncio.ensure_future(deliver())
    try:
        while True:
            data = await reader.read(PIECE)
            if not data:
                break
            queue.put_nowait((link.delivery(len(data), time.monotonic(), delay), data))
    except (ConnectionError, OSError):
        pass
    queue.put_nowait(None)
    try:
        await sender
    except (ConnectionError, OSError):
        pass


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--listen", type=int, default=0)
    ap.add_argument("--to", type=int, required=True)
    ap.add_argument("--rtt-ms", type=float, default=60)
    ap.add_argument("--mbit", type=float, default=100)
    args = ap.parse_args()
    delay = args.rtt_ms / 2000.0
    rate = args.mbit * 1e6 / 8
    up, down = Link(rate), Link(rate)

    async def handle(client_reader, client_writer):
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1", args.to)
        except OSError:
            client_writer.close()
            return
        await asyncio.gather(
            pump(client_reader, server_writer, up, delay),
            pump(server_reader, client_writer, down, delay),
        )
        for w in (client_writer, server_writer):
            w.close()

    server = await asyncio.start_server(handle, "127.0.0.1", args.listen)
    print(server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
