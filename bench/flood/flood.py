"""Opens COUNT connections to the agent at once and leaves each in one of the ways a client can: before the
TLS handshake, right after it, right after asking for an event stream, after one keep-alive answer, or
after one answer once every connection of the round has got as far as it could (so that many are open at
the same time, past the agent's descriptor limit).
Prints how many of each got as far as they tried; failures to connect are expected beyond the agent's
descriptor limit."""
import asyncio
import ssl
import sys

port, count, token = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
context = ssl.create_default_context()
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
kinds = ["before handshake", "after handshake", "stream dropped at once", "keep-alive answer", "held"]
reached = [0] * len(kinds)
tried = [0] * len(kinds)
settled = 0
release = None


def settle():
    global settled
    settled += 1
    if settled == count:
        release.set()


async def one(i):
    # Half of them are held, so that more than a thousand are open at once.
    kind = min(i % 8, 4)
    writer = None
    tried[kind] += 1
    try:
        if kind == 0:
            _, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), 10)
        else:
            reader, writer = await asyncio.wait_for(
                asyncio.open_connection("127.0.0.1", port, ssl=context), 10)
        if kind == 2:
            writer.write(b"GET /api/v1/events HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                         token.encode() + b"\r\n\r\n")
            await writer.drain()
        elif kind >= 3:
            writer.write(b"GET /api/v1/health HTTP/1.1\r\nHost: x\r\n\r\n")
            await asyncio.wait_for(reader.readuntil(b"}"), 10)
        reached[kind] += 1
    except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, ssl.SSLError):
        pass
    settle()
    if kind == 4 and writer:
        await release.wait()
    if writer:
        writer.transport.abort()


async def main():
    global release
    release = asyncio.Event()
    await asyncio.gather(*(one(i) for i in range(count)))


asyncio.run(main())
print(", ".join(f"{kind}: {n}/{t}" for kind, n, t in zip(kinds, reached, tried)))
