// Load for the relay benchmark: a target server and the clients that measure
// through whatever redirect sits in between.
//   serve PORT                      target: "bulk N" sends N bytes, "ping" answers "pong", "hold" answers "ok" and waits
//   bulk IP PORT BYTES              prints MB/s of one connection
//   rate IP PORT CLIENTS SECONDS    prints completed ping connections per second
//   latency IP PORT COUNT           prints the median connect-to-first-byte time in microseconds
//   hold IP PORT N                  opens N held connections, prints "ready", waits for standard input to close
//   userve PORT                     UDP target: echoes every datagram
//   udp IP PORT SECONDS SIZE        prints echoed datagrams/s and MB/s of SIZE-byte datagrams, 64 in flight
//   uhold IP PORT N                 N UDP sockets each get one echo, prints "ready", waits for standard input to close
//   udp-socks IP PORT SECONDS SIZE PROXYPORT
//                                   the same, sent to the UDP relay of the SOCKS5 server on 127.0.0.1:PROXYPORT
// With FL_LOAD_SOCKS=IP:PORT[:USER:PASS] the TCP clients ask that SOCKS5
// server for every connection themselves: the same transfer without a relay.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in Addr(const char* ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

bool SendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

struct Socks {
  bool on = false;
  sockaddr_in addr{};
  std::string user, pass;
} socks;

void ReadSocksSetting() {
  const char* env = std::getenv("FL_LOAD_SOCKS");
  if (env == nullptr || *env == '\0') return;
  std::vector<std::string> f;
  for (std::string s = env;;) {
    auto at = s.find(':');
    f.push_back(s.substr(0, at));
    if (at == std::string::npos) break;
    s.erase(0, at + 1);
  }
  if (f.size() != 2 && f.size() != 4) {
    fprintf(stderr, "FL_LOAD_SOCKS: IP:PORT[:USER:PASS]\n");
    exit(2);
  }
  socks.on = true;
  socks.addr.sin_family = AF_INET;
  socks.addr.sin_port = htons(static_cast<uint16_t>(atoi(f[1].c_str())));
  inet_pton(AF_INET, f[0].c_str(), &socks.addr.sin_addr);
  if (f.size() == 4) socks.user = f[2], socks.pass = f[3];
}

// Greeting, username and password when there are any, CONNECT to `to`.
bool SocksConnect(int fd, const sockaddr_in& to) {
  const bool auth = !socks.user.empty();
  unsigned char r[10];
  if (!SendAll(fd, auth ? "\x05\x01\x02" : "\x05\x01\x00", 3) || recv(fd, r, 2, MSG_WAITALL) != 2 ||
      r[1] != (auth ? 2 : 0)) {
    return false;
  }
  if (auth) {
    std::string m = "\x01";
    m += static_cast<char>(socks.user.size());
    m += socks.user;
    m += static_cast<char>(socks.pass.size());
    m += socks.pass;
    if (!SendAll(fd, m.data(), m.size()) || recv(fd, r, 2, MSG_WAITALL) != 2 || r[1] != 0) return false;
  }
  std::string req("\x05\x01\x00\x01", 4);
  req.append(reinterpret_cast<const char*>(&to.sin_addr), 4);
  req.append(reinterpret_cast<const char*>(&to.sin_port), 2);
  return SendAll(fd, req.data(), req.size()) && recv(fd, r, 10, MSG_WAITALL) == 10 && r[1] == 0;
}

int Dial(const sockaddr_in& a) {
  const sockaddr_in& first = socks.on ? socks.addr : a;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&first), sizeof first) != 0 ||
      (socks.on && !SocksConnect(fd, a))) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (recv(fd, &c, 1, 0) == 1 && c != '\n') line += c;
  return line;
}

void Serve(int port) {
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = Addr("0.0.0.0", port);
  if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lfd, 1024) != 0) {
    perror("bind");
    exit(1);
  }
  std::vector<std::thread> pool;
  for (int i = 0; i < 160; ++i) {
    pool.emplace_back([lfd] {
      static char block[64 * 1024];
      for (;;) {
        int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::string req = ReadLine(c);
        if (req.rfind("bulk ", 0) == 0) {
          long long left = atoll(req.c_str() + 5);
          while (left > 0) {
            size_t n = static_cast<size_t>(std::min<long long>(left, sizeof block));
            if (!SendAll(c, block, n)) break;
            left -= static_cast<long long>(n);
          }
        } else if (req == "ping") {
          SendAll(c, "pong\n", 5);
        } else if (req == "hold") {
          SendAll(c, "ok\n", 3);
          char b;
          while (recv(c, &b, 1, 0) > 0) {
          }
        }
        close(c);
      }
    });
  }
  for (auto& t : pool) t.join();
}

bool Ping(const sockaddr_in& a) {
  int fd = Dial(a);
  if (fd < 0) return false;
  bool ok = SendAll(fd, "ping\n", 5) && ReadLine(fd) == "pong";
  close(fd);
  return ok;
}

void UdpServe(int port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Addr("0.0.0.0", port);
  int big = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    perror("bind");
    exit(1);
  }
  static char buf[65536];
  for (;;) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n >= 0) sendto(fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

// UDP ASSOCIATE without authentication on the proxy at 127.0.0.1:port; the
// relay address, or port 0. ctl stays open for the association's life.
sockaddr_in Associate(int port, int& ctl) {
  sockaddr_in relay{};
  ctl = Dial(Addr("127.0.0.1", port));
  unsigned char r[10];
  if (ctl < 0 || !SendAll(ctl, "\x05\x01\x00", 3) || recv(ctl, r, 2, MSG_WAITALL) != 2 || r[1] != 0) return relay;
  if (!SendAll(ctl, "\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 10)) return relay;
  if (recv(ctl, r, 10, MSG_WAITALL) != 10 || r[1] != 0 || r[3] != 1) return relay;
  relay.sin_family = AF_INET;
  std::memcpy(&relay.sin_addr, r + 4, 4);
  std::memcpy(&relay.sin_port, r + 8, 2);
  if (relay.sin_addr.s_addr == 0) relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return relay;
}

// Sends SIZE-byte datagrams to `to`, keeping 64 in flight (a window lost
// for 100 ms is refilled), and prints echoes per second and their MB/s.
// head: the SOCKS5 UDP header to put in front, empty when sending plainly.
int UdpLoad(const sockaddr_in& to, const std::string& head, double secs, size_t size) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int big = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return 1;
  std::string msg = head + std::string(size, 'u');
  static char buf[65536];
  constexpr int kWindow = 64;
  long got = 0;
  int flying = 0;
  auto t0 = Clock::now();
  auto end = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
  while (Clock::now() < end) {
    for (; flying < kWindow; ++flying) send(fd, msg.data(), msg.size(), 0);
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) {
      flying = 0;
      continue;
    }
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;) {
      if (static_cast<size_t>(n) == msg.size()) ++got;
      --flying;
    }
    if (flying < 0) flying = 0;
  }
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (got == 0) return 1;
  printf("%.0f %.1f\n", static_cast<double>(got) / s, static_cast<double>(got) * static_cast<double>(size) / s / 1e6);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string cmd = argv[1];
  ReadSocksSetting();
  if (cmd == "serve") {
    Serve(atoi(argv[2]));
    return 0;
  }
  if (cmd == "userve") {
    UdpServe(atoi(argv[2]));
    return 0;
  }
  sockaddr_in a = Addr(argv[2], atoi(argv[3]));
  if (cmd == "bulk") {
    long long want = atoll(argv[4]), got = 0;
    auto t0 = Clock::now();
    int fd = Dial(a);
    std::string req = "bulk " + std::to_string(want) + "\n";
    SendAll(fd, req.data(), req.size());
    static char buf[256 * 1024];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) got += n;
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    close(fd);
    if (got != want) return 1;
    printf("%.1f\n", static_cast<double>(got) / s / 1e6);
  } else if (cmd == "rate") {
    int clients = atoi(argv[4]);
    double secs = atof(argv[5]);
    std::atomic<long> done{0}, failed{0};
    auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
    std::vector<std::thread> ts;
    auto t0 = Clock::now();
    for (int i = 0; i < clients; ++i) {
      ts.emplace_back([&] {
        while (Clock::now() < end) (Ping(a) ? done : failed)++;
      });
    }
    for (auto& t : ts) t.join();
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (failed > done / 100) return 1;
    printf("%.0f\n", static_cast<double>(done) / s);
  } else if (cmd == "latency") {
    int count = atoi(argv[4]);
    std::vector<double> us;
    for (int i = 0; i < count; ++i) {
      auto t0 = Clock::now();
      int fd = Dial(a);
      if (fd < 0) return 1;
      SendAll(fd, "ping\n", 5);
      char c;
      if (recv(fd, &c, 1, 0) != 1) return 1;
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      close(fd);
    }
    std::sort(us.begin(), us.end());
    printf("%.0f\n", us[us.size() / 2]);
  } else if (cmd == "udp" || cmd == "udp-socks") {
    double secs = atof(argv[4]);
    size_t size = static_cast<size_t>(atol(argv[5]));
    if (cmd == "udp") return UdpLoad(a, "", secs, size);
    int ctl = -1;
    sockaddr_in relay = Associate(atoi(argv[6]), ctl);
    if (relay.sin_port == 0) return 1;
    std::string head("\x00\x00\x00\x01", 4);
    head.append(reinterpret_cast<const char*>(&a.sin_addr), 4);
    head.append(reinterpret_cast<const char*>(&a.sin_port), 2);
    int rc = UdpLoad(relay, head, secs, size);
    close(ctl);
    return rc;
  } else if (cmd == "uhold") {
    int n = atoi(argv[4]);
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
      int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      timeval tv{2, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char b[16];
      if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || send(fd, "hold", 4, 0) != 4 ||
          recv(fd, b, sizeof b, 0) != 4) {
        return 1;
      }
      fds.push_back(fd);
    }
    printf("ready\n");
    fflush(stdout);
    char b;
    while (read(0, &b, 1) > 0) {
    }
    for (int fd : fds) close(fd);
  } else if (cmd == "hold") {
    int n = atoi(argv[4]);
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
      int fd = Dial(a);
      if (fd < 0 || !SendAll(fd, "hold\n", 5) || ReadLine(fd) != "ok") return 1;
      fds.push_back(fd);
    }
    printf("ready\n");
    fflush(stdout);
    char b;
    while (read(0, &b, 1) > 0) {
    }
    for (int fd : fds) close(fd);
  }
  return 0;
}
