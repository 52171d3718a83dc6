"""Keeps a device busy for the lab's leak checks: twice a second, a TCP
connection and datagrams (any port and QUIC's) to each target address,
until STOPFILE exists or LIMIT seconds have passed. What happens to them is
not its concern: the router's counters tell.

    traffic.py STOPFILE LIMIT TCP_PORT UDP_PORT QUIC_PORT ADDR...
"""
import os
import socket
import sys
import time

stop, limit = sys.argv[1], float(sys.argv[2])
tcp_port, udp_port, quic_port = (int(p) for p in sys.argv[3:6])
addrs = sys.argv[6:]


def family(addr):
    return socket.AF_INET6 if ":" in addr else socket.AF_INET


# One socket a destination, as an application keeps its flow.
udp = []
for a in addrs:
    for p in (udp_port, quic_port):
        s = socket.socket(family(a), socket.SOCK_DGRAM)
        s.setblocking(False)
        udp.append((s, (a, p)))

deadline = time.monotonic() + limit
while not os.path.exists(stop) and time.monotonic() < deadline:
    for s, dst in udp:
        try:
            s.sendto(b"lab", dst)
            while True:
                s.recv(512)
        except OSError:
            pass
    for a in addrs:
        try:
            with socket.create_connection((a, tcp_port), timeout=0.4) as c:
                c.sendall(b"GET / HTTP/1.0\r\n\r\n")
                c.recv(100)
        except OSError:
            pass
    time.sleep(0.5)
