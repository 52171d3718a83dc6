"""Stands in for an instance's transparent UDP socket: listens on PORT (IPv4
and IPv6) for datagrams the firewall hands over with their original
destination, and answers each from that destination with "ADDR PORT" of it.

    python3 tproxy_echo.py PORT
"""
import select
import socket
import struct
import sys

IP_TRANSPARENT = 19
IP_RECVORIGDSTADDR = 20
IPV6_RECVORIGDSTADDR = 74
IPV6_TRANSPARENT = 75


def listener(family, port):
    s = socket.socket(family, socket.SOCK_DGRAM)
    # Answers leave from sockets bound to the original destination, which
    # may carry this port too.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if family == socket.AF_INET6:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        s.setsockopt(socket.IPPROTO_IPV6, IPV6_TRANSPARENT, 1)
        s.setsockopt(socket.IPPROTO_IPV6, IPV6_RECVORIGDSTADDR, 1)
        s.bind(("::", port))
    else:
        s.setsockopt(socket.IPPROTO_IP, IP_TRANSPARENT, 1)
        s.setsockopt(socket.IPPROTO_IP, IP_RECVORIGDSTADDR, 1)
        s.bind(("0.0.0.0", port))
    return s


def original_destination(family, ancillary):
    for level, kind, data in ancillary:
        if family == socket.AF_INET and (level, kind) == (socket.IPPROTO_IP, IP_RECVORIGDSTADDR):
            port, = struct.unpack("!H", data[2:4])
            return socket.inet_ntop(socket.AF_INET, data[4:8]), port
        if family == socket.AF_INET6 and (level, kind) == (socket.IPPROTO_IPV6, IPV6_RECVORIGDSTADDR):
            port, = struct.unpack("!H", data[2:4])
            return socket.inet_ntop(socket.AF_INET6, data[8:24]), port
    return None


def main():
    port = int(sys.argv[1])
    socks = [listener(socket.AF_INET, port), listener(socket.AF_INET6, port)]
    while True:
        for s in select.select(socks, [], [])[0]:
            data, ancillary, _, peer = s.recvmsg(2048, 1024)
            dst = original_destination(s.family, ancillary)
            if dst is None:
                continue
            # The answer leaves from the address the device sent to.
            out = socket.socket(s.family, socket.SOCK_DGRAM)
            if s.family == socket.AF_INET6:
                out.setsockopt(socket.IPPROTO_IPV6, IPV6_TRANSPARENT, 1)
            else:
                out.setsockopt(socket.IPPROTO_IP, IP_TRANSPARENT, 1)
            out.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            out.bind(dst)
            out.sendto(("%s %d" % dst).encode(), peer[:2])
            out.close()


if __name__ == "__main__":
    main()
