#!/usr/bin/env python3
# The namespace's side of the node interop tests: the kernel's TCP over
# wireguard-go's TUN device.
#   serve ADDR PORT      accept one connection, read an 8-byte length and that
#                        many bytes, answer "LENGTH SHA256" and close
#   send ADDR PORT N SEED  send N bytes from SEED, wait for one byte back,
#                        print "N SHA256" of what was sent
import hashlib
import random
import socket
import struct
import sys


def serve(addr, port):
    s = socket.socket(socket.AF_INET6 if ":" in addr else socket.AF_INET)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((addr, port))
    s.listen(1)
    s.settimeout(55)
    print("ready", flush=True)
    c, _ = s.accept()
    c.settimeout(55)
    head = b""
    while len(head) < 8:
        d = c.recv(8 - len(head))
        if not d:
            sys.exit(1)
        head += d
    (want,) = struct.unpack(">Q", head)
    h, n = hashlib.sha256(), 0
    while n < want:
        d = c.recv(min(1 << 20, want - n))
        if not d:
            break
        h.update(d)
        n += len(d)
    c.sendall(("%d %s\n" % (n, h.hexdigest())).encode())
    c.close()


def send(addr, port, n, seed):
    c = socket.create_connection((addr, port), timeout=55)
    r, h, left = random.Random(seed), hashlib.sha256(), n
    while left:
        b = r.randbytes(min(1 << 20, left))
        h.update(b)
        c.sendall(b)
        left -= len(b)
    if c.recv(1) != b"k":
        sys.exit(1)
    print("%d %s" % (n, h.hexdigest()), flush=True)


if __name__ == "__main__":
    if sys.argv[1] == "serve":
        serve(sys.argv[2], int(sys.argv[3]))
    else:
        send(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]))
