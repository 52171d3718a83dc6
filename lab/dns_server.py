"""A DNS server for the lab, and a client to ask it.

serve ADDR PORT ANSWER_IP LOG: answers every A question, over UDP and TCP,
with ANSWER_IP, and appends "SOURCE_IP NAME PROTO" to LOG for each query.
ask SERVER PORT NAME [tcp]: prints the first A address of the answer, or the
response code as "rcode=N".
"""
import socket
import socketserver
import struct
import sys
import threading


def parse_name(msg, at):
    labels = []
    while msg[at] != 0:
        n = msg[at]
        labels.append(msg[at + 1 : at + 1 + n].decode("ascii", "replace"))
        at += 1 + n
    return ".".join(labels), at + 1


def answer(query, ip):
    name, end = parse_name(query, 12)
    question = query[12 : end + 4]
    header = query[:2] + struct.pack(">HHHHH", 0x8180 | (query[2] & 1) << 8, 1, 1, 0, 0)
    record = b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 60, 4) + socket.inet_aton(ip)
    return name, header + question + record


class Log:
    lock = threading.Lock()

    def __init__(self, path):
        self.path = path

    def write(self, src, name, proto):
        with self.lock, open(self.path, "a") as f:
            f.write(f"{src} {name} {proto}\n")


def serve(addr, port, ip, log_path):
    log = Log(log_path)

    class Udp(socketserver.BaseRequestHandler):
        def handle(self):
            data, sock = self.request
            name, reply = answer(data, ip)
            log.write(self.client_address[0], name, "udp")
            sock.sendto(reply, self.client_address)

    class Tcp(socketserver.StreamRequestHandler):
        def handle(self):
            while True:
                head = self.rfile.read(2)
                if len(head) < 2:
                    return
                data = self.rfile.read(struct.unpack(">H", head)[0])
                name, reply = answer(data, ip)
                log.write(self.client_address[0], name, "tcp")
                self.wfile.write(struct.pack(">H", len(reply)) + reply)
                self.wfile.flush()

    socketserver.ThreadingUDPServer.allow_reuse_address = True
    socketserver.ThreadingTCPServer.allow_reuse_address = True
    udp = socketserver.ThreadingUDPServer((addr, port), Udp)
    tcp = socketserver.ThreadingTCPServer((addr, port), Tcp)
    threading.Thread(target=udp.serve_forever, daemon=True).start()
    tcp.serve_forever()


def ask(server, port, name, tcp):
    q = struct.pack(">HHHHHH", 0x4242, 0x0100, 1, 0, 0, 0)
    q += b"".join(bytes([len(p)]) + p.encode() for p in name.split(".")) + b"\0" + struct.pack(">HH", 1, 1)
    if tcp:
        s = socket.create_connection((server, port), timeout=5)
        s.sendall(struct.pack(">H", len(q)) + q)
        data = b""
        while len(data) < 2 or len(data) < 2 + struct.unpack(">H", data[:2])[0]:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
        r = data[2:]
    else:
        s = socket.socket(socket.AF_INET6 if ":" in server else socket.AF_INET, socket.SOCK_DGRAM)
        s.settimeout(5)
        s.sendto(q, (server, port))
        r = s.recv(4096)
    if r[:2] != q[:2] or r[3] & 0x0F != 0 or struct.unpack(">H", r[6:8])[0] == 0:
        print(f"rcode={r[3] & 0x0F}")
        return
    _, at = parse_name(r, 12)
    print(socket.inet_ntoa(r[-4:]))


if __name__ == "__main__":
    if sys.argv[1] == "serve":
        serve(sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5])
    else:
        ask(sys.argv[2], int(sys.argv[3]), sys.argv[4], len(sys.argv) > 5 and sys.argv[5] == "tcp")
