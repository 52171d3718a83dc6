"""A web target for the lab: answers every GET with the client address it sees.

    echo_ip.py ADDR PORT                          HTTP on ADDR:PORT (IPv4 or IPv6)
    echo_ip.py udp LOG ADDR PORT [ADDR PORT...]   UDP: answers every datagram
        with the source address it sees, and logs "SOURCE TARGET_PORT SIZE" to LOG
"""
import http.server
import select
import socket
import sys


class EchoHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = (self.client_address[0] + "\n").encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, fmt, *args):
        pass


def family(addr):
    return socket.AF_INET6 if ":" in addr else socket.AF_INET


def serve_http(addr, port):
    class Server(http.server.ThreadingHTTPServer):
        address_family = family(addr)

    Server((addr, port), EchoHandler).serve_forever()


def serve_udp(log_path, endpoints):
    socks = []
    for addr, port in endpoints:
        s = socket.socket(family(addr), socket.SOCK_DGRAM)
        s.bind((addr, port))
        socks.append(s)
    with open(log_path, "a", buffering=1) as log:
        while True:
            for s in select.select(socks, [], [])[0]:
                data, peer = s.recvfrom(65535)
                log.write("%s %d %d\n" % (peer[0], s.getsockname()[1], len(data)))
                try:
                    s.sendto(peer[0].encode(), peer)
                except OSError:
                    # A source the target has no route back to (a LAN
                    # address that left without its masquerade) is logged
                    # above; it must not end the target.
                    pass


if __name__ == "__main__":
    if sys.argv[1] == "udp":
        args = sys.argv[3:]
        serve_udp(sys.argv[2], [(args[i], int(args[i + 1])) for i in range(0, len(args), 2)])
    else:
        serve_http(sys.argv[1], int(sys.argv[2]))
