"""Drives an agent as a hostile peer would and prints what it cost: resident memory above idle, CPU seconds.
   hostile.py PORT PID TOKEN LARGE_MB"""
import os
import socket
import ssl
import sys
import threading
import time

port, pid, token, large = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
context = ssl.create_default_context()
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
ticks = os.sysconf("SC_CLK_TCK")


def rss_kib():
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def cpu_seconds():
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / ticks


def connect():
    raw = socket.create_connection(("127.0.0.1", port), timeout=120)
    return context.wrap_socket(raw)


def read_status(conn):
    data = b""
    while b"\r\n" not in data:
        piece = conn.recv(4096)
        if not piece:
            break
        data += piece
    return data.split(b"\r\n", 1)[0].decode(errors="replace")


# 1. Ten connections without a token, each sending a 100 MB body as fast as the agent takes it.
def unauthenticated_body(results, i):
    sent = 0
    try:
        conn = connect()
        conn.sendall(b"POST /api/v1/chats HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n")
        piece = b"b" * 65536
        while sent < 100_000_000:
            conn.sendall(piece)
            sent += len(piece)
    except OSError:
        pass
    results[i] = sent


idle = rss_kib()
results = [0] * 10
threads = [threading.Thread(target=unauthenticated_body, args=(results, i)) for i in range(10)]
peak = idle
for t in threads:
    t.start()
while any(t.is_alive() for t in threads):
    peak = max(peak, rss_kib())
    time.sleep(0.02)
peak = max(peak, rss_kib())
time.sleep(1)
print(f"10 unauthenticated 100 MB bodies: idle {idle / 1024:.1f} MiB, peak {peak / 1024:.1f} MiB, "
      f"{(peak - idle) / 1024:.1f} MiB above idle; {sum(results) / 1e6:.0f} MB sent before the agent closed; "
      f"after {rss_kib() / 1024:.1f} MiB")


# 2. An authenticated chunked upload of 1-byte chunks: CPU seconds per MB of body.
def one_byte_chunks(megabytes):
    conn = connect()
    conn.sendall(f"POST /api/v1/uploads HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {token}\r\n"
                 "X-Filename: chunks.bin\r\nTransfer-Encoding: chunked\r\n\r\n".encode())
    block = b"1\r\nx\r\n" * 65536
    idle = rss_kib()
    peak = [idle]
    sampling = [True]

    def sample():
        while sampling[0]:
            peak[0] = max(peak[0], rss_kib())
            time.sleep(0.02)

    sampler = threading.Thread(target=sample)
    sampler.start()
    before = cpu_seconds()
    start = time.monotonic()
    for _ in range(megabytes * 1_000_000 // 65536):
        conn.sendall(block)
    conn.sendall(b"0\r\n\r\n")
    status = read_status(conn)
    cpu = cpu_seconds() - before
    sampling[0] = False
    sampler.join()
    conn.close()
    print(f"{megabytes} MB of 1-byte chunks: {status}; {cpu:.2f} CPU s, {cpu / megabytes:.3f} s per MB, "
          f"{time.monotonic() - start:.1f} s; peak {(peak[0] - idle) / 1024:.1f} MiB above idle")


one_byte_chunks(4)
one_byte_chunks(large)


# 3. A head sent as 1-byte TLS records, paced so that each arrives in a read of its own.
def one_byte_records(size):
    conn = connect()
    head = b"GET /api/v1/health HTTP/1.1\r\nHost: x\r\nX-Pad: " + b"a" * (size - 60) + b"\r\n\r\n"
    before = cpu_seconds()
    start = time.monotonic()
    try:
        for i in range(len(head)):
            conn.send(head[i:i + 1])
            time.sleep(0.0001)
        status = read_status(conn)
    except OSError as e:
        status = f"closed ({e})"
    cpu = cpu_seconds() - before
    print(f"a {len(head) // 1024} KiB head in 1-byte TLS records: {status}; {cpu:.2f} CPU s, "
          f"{time.monotonic() - start:.1f} s")


one_byte_records(32000)
