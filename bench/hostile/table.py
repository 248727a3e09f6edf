"""Strangers who fill a server's connection table, and what the paired client gets meanwhile; or a flood of
bodies sent without a token, and the server's memory during it and 75 seconds after.
   table.py PORT PID TOKEN PATH KIND [COUNT]
KIND is tcp-silent, tls-idle, slow-head, half-record or bodies. PATH is what the paired client asks for
(with the token). The strangers connect from 127.0.0.10 and up, at most 32 from each address; the paired
client from 127.0.0.2."""
import concurrent.futures
import os
import resource
import socket
import ssl
import statistics
import sys
import threading
import time

port, pid, token, path, kind = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
defaults = {"tcp-silent": 4096, "tls-idle": 4100, "slow-head": 5000, "half-record": 4096, "bodies": 4000}
count = int(sys.argv[6]) if len(sys.argv) > 6 else defaults[kind]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
context = ssl.create_default_context()
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE


def rss_mib():
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def raw(source, timeout=30):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((source, 0))
    s.settimeout(timeout)
    s.connect(("127.0.0.1", port))
    return s


def stranger_address(i):
    return f"127.0.{10 + i // (32 * 240)}.{10 + (i // 32) % 240}"


def stranger(i):
    try:
        s = raw(stranger_address(i))
        if kind == "half-record":
            s.sendall(b"\x16\x03\x01")
        if kind in ("tls-idle", "slow-head"):
            s = context.wrap_socket(s)
        return s
    except OSError:
        return None


def paired_attempt():
    """One new connection of the paired client: connected, a request answered, in how many ms (None: failed)."""
    started = time.monotonic()
    try:
        s = context.wrap_socket(raw("127.0.0.2", timeout=2))
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {token}\r\nConnection: close\r\n\r\n"
                  .encode())
        data = b""
        while b"\r\n" not in data:
            piece = s.recv(4096)
            if not piece:
                break
            data += piece
        s.close()
        if data.startswith(b"HTTP/1.1 200"):
            return (time.monotonic() - started) * 1000
    except OSError:
        pass
    return None


def table_attack():
    with concurrent.futures.ThreadPoolExecutor(64) as pool:
        held = [s for s in pool.map(stranger, range(count)) if s]
    stop = threading.Event()

    def trickle():
        # One byte of a head every 5 seconds on every connection.
        head = b"GET / HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"a" * 10000
        offset = 0
        while not stop.wait(5):
            for s in held:
                try:
                    s.send(head[offset:offset + 1])
                except OSError:
                    pass
            offset += 1

    if kind == "slow-head":
        for s in held:
            s.sendall(b"G")
        threading.Thread(target=trickle, daemon=True).start()
    time.sleep(1)
    times = []
    for _ in range(100):
        times.append(paired_attempt())
        time.sleep(0.1)
    stop.set()
    answered = [t for t in times if t is not None]
    quick = [t for t in answered if t <= 100]
    spread = (f"median {statistics.median(answered):.1f} ms, slowest {max(answered):.1f} ms" if answered
              else "none answered")
    print(f"{kind}: {len(held)} strangers held open; the paired client's new connections: {len(answered)} of 100 "
          f"answered, {len(quick)} within 100 ms ({spread}); server {rss_mib():.0f} MiB")
    for s in held:
        try:
            s.close()
        except OSError:
            pass


def body_flood():
    idle = rss_mib()
    body = 1 << 20
    head = f"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: {body}\r\n\r\n".encode()
    piece = b"b" * 65536
    peak = [idle]
    done = threading.Event()

    def watch():
        while not done.wait(0.05):
            peak[0] = max(peak[0], rss_mib())

    threading.Thread(target=watch, daemon=True).start()

    def almost(i):
        # The head and all of the body but its last byte.
        try:
            s = context.wrap_socket(raw(stranger_address(i), timeout=60))
            s.sendall(head)
            for _ in range(body // len(piece) - 1):
                s.sendall(piece)
            s.sendall(piece[:-1])
            return s
        except OSError:
            return None

    def finish(s):
        try:
            s.sendall(b"b")
            s.recv(4096)
        except OSError:
            pass
        try:
            s.close()
        except OSError:
            pass

    with concurrent.futures.ThreadPoolExecutor(200) as pool:
        held = [s for s in pool.map(almost, range(count)) if s]
        list(pool.map(finish, held))
    done.set()
    peak[0] = max(peak[0], rss_mib())
    time.sleep(75)
    print(f"bodies: {count} connections without a token each sending 1 MiB to /: idle {idle:.0f} MiB, peak "
          f"{peak[0]:.0f} MiB, {rss_mib():.0f} MiB 75 s later ({len(held)} sent all but the last byte)")


body_flood() if kind == "bodies" else table_attack()
