"""Opens N keep-alive TLS connections to the agent, makes one request on each, holds them open and prints
the agent's resident memory in KiB."""
import socket
import ssl
import sys
import time

port, count, pid = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
context = ssl.create_default_context()
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
held = []
for _ in range(count):
    raw = socket.create_connection(("127.0.0.1", port))
    tls = context.wrap_socket(raw)
    tls.sendall(b"GET /api/v1/health HTTP/1.1\r\nHost: x\r\n\r\n")
    data = b""
    while b"}" not in data:
        data += tls.recv(4096)
    held.append(tls)
time.sleep(1.0)
with open(f"/proc/{pid}/status") as status:
    for line in status:
        if line.startswith("VmRSS"):
            print(line.split()[1])
for tls in held:
    tls.close()
