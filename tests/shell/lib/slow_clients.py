"""Holds connections open with request heads that never finish.

    slow_clients.py PORT [READY-FILE]

150 connections to 127.0.0.1:PORT from ten loopback addresses (the front's
per-client cap would refuse most of them from one), each sending a byte of
an unfinished head now and then; READY-FILE is created once all are open.
Runs until killed.
"""
import socket
import sys
import time

port = int(sys.argv[1])
socks = []
for i in range(150):
    s = socket.socket()
    s.bind(("127.0.0.%d" % (2 + i % 10), 0))
    s.connect(("127.0.0.1", port))
    s.send(b"GET /status HTTP/1.1\r\n")
    socks.append(s)
if len(sys.argv) > 2:
    open(sys.argv[2], "w").close()
while True:
    for s in list(socks):
        try:
            s.send(b"X")
        except OSError:
            socks.remove(s)
    time.sleep(0.5)
