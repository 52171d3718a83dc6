// ferrolane-relay: the transparent relay of one proxied device.
//
// The proxy credentials come from a file (two lines: user name, password)
// that must be private to its owner, or from a pipe on standard input, and
// are read once: they never appear in the argument list or the environment.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pkg/net/hostport.h"
#include "relay/relay.h"

namespace {

using ferrolane::relay::Options;
using ferrolane::relay::Relay;

// Gives OnSignal its way to the relay, since a signal handler gets no argument of its own. main
// sets it before it installs the handler.
Relay* g_relay = nullptr;
// Zeroed at start, so both are empty strings when no -credentials flag is given. Each holds 255
// bytes and the closing NUL.
char g_user[256], g_pass[256];

// Stop sets a flag and writes one byte to a non-blocking pipe, which a signal handler may do. The
// byte wakes Run from epoll_wait, where it could otherwise sleep without limit.
void OnSignal(int) {
  if (g_relay != nullptr) g_relay->Stop();
}

// fmt may use at most two %s. Formats that need fewer arguments often end in a spare %s, filled by
// the empty default. std::exit does not unwind the stack, so the callers' locals are not
// destroyed.
[[noreturn]] void Die(const char* fmt, const char* a = "", const char* b = "") {
  char line[512];
  int n = std::snprintf(line, sizeof line, "ferrolane-relay: ");
  n += std::snprintf(line + n, sizeof line - n, fmt, a, b);
  // snprintf returns the length the whole text would have had, so n can exceed the buffer. Cut to
  // 510, the newline lands at index 510 and 511 bytes are written.
  if (n > static_cast<int>(sizeof line) - 2) n = sizeof line - 2;
  line[n++] = '\n';
  (void)!::write(2, line, n);
  std::exit(1);
}

void Usage() {
  Die("usage: ferrolane-relay -port N -upstream IP:PORT [-credentials FILE|-] [-name ID] [-pidfile FILE]\n"
      "  [-max-conns N] [-connect-timeout SEC] [-idle-timeout SEC] [-dns IP:PORT|off] [-local-dns IP:PORT]\n"
      "  [-whitelist FILE] [-syslog] [-udp] [-max-udp N] [-stats PATH]%s%s");
}

// Splits at the last colon, so an IPv6 address must stand in brackets: "[::1]:53" gives "::1" and
// 53, while "::1:53" leaves "::1" to the IPv4 parser, which refuses it. Host names are refused
// too, as inet_pton resolves nothing.
bool ParseAddr(const char* text, sockaddr_storage& out) {
  char host[64];
  const char* colon = std::strrchr(text, ':');
  if (colon == nullptr || static_cast<std::size_t>(colon - text) >= sizeof host) return false;
  std::size_t hl = static_cast<std::size_t>(colon - text);
  std::memcpy(host, text, hl);
  host[hl] = '\0';
  char* end = nullptr;
  long port = std::strtol(colon + 1, &end, 10);
  if (*end != '\0' || colon[1] == '\0' || port < 1 || port > 65535) return false;
  out = sockaddr_storage{};
  // The closing bracket becomes the NUL and host + 1 skips the opening one.
  if (host[0] == '[' && hl > 2 && host[hl - 1] == ']') {
    host[hl - 1] = '\0';
    auto& in6 = reinterpret_cast<sockaddr_in6&>(out);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(static_cast<std::uint16_t>(port));
    return ::inet_pton(AF_INET6, host + 1, &in6.sin6_addr) == 1;
  }
  auto& in = reinterpret_cast<sockaddr_in&>(out);
  in.sin_family = AF_INET;
  in.sin_port = htons(static_cast<std::uint16_t>(port));
  return ::inet_pton(AF_INET, host, &in.sin_addr) == 1;
}

// Returns a value within lo and hi or ends the process, so callers can narrow the result without
// another check.
long Number(const char* text, long lo, long hi, const char* flag) {
  char* end = nullptr;
  // strtol reports overflow through errno but does not clear it on success, so an old error would
  // look like a bad number.
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || end == text || v < lo || v > hi) Die("invalid %s: %s", flag, text);
  return v;
}

// Reads a small file whole into buf (NUL-terminated); stdio would leave its
// buffers in the heap of a process meant to stay small. -1 on failure.
ssize_t Slurp(int fd, char* buf, std::size_t cap) {
  std::size_t n = 0;
  // One byte stays free for the NUL. The loop ends at end of file or when buf is full, so a longer
  // file is cut at cap - 1 bytes. Reading on after a short read matters for a pipe, which may
  // deliver its data in pieces.
  for (ssize_t got; n + 1 < cap && (got = ::read(fd, buf + n, cap - 1 - n)) != 0;) {
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    n += static_cast<std::size_t>(got);
  }
  buf[n] = '\0';
  return static_cast<ssize_t>(n);
}

// Copies the line starting at *at into out and moves *at past it; false when
// there is none or it is too long.
bool TakeLine(const char*& at, char* out, std::size_t cap) {
  // Text without a closing newline does not count as a line, and *at stays where it was on
  // failure.
  const char* end = std::strchr(at, '\n');
  if (end == nullptr) return false;
  std::size_t n = static_cast<std::size_t>(end - at);
  if (n > 0 && at[n - 1] == '\r') --n;
  if (n >= cap) return false;
  std::memcpy(out, at, n);
  out[n] = '\0';
  at = end + 1;
  return true;
}

void ReadCredentials(const char* path) {
  int fd = 0;
  if (std::strcmp(path, "-") != 0) {
    fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) Die("cannot read %s: %s", path, std::strerror(errno));
    struct stat st{};
    // The open descriptor is checked, not the path, so the file tested is the file read. Mode 0600
    // passes; 0640 fails, since 0640 & 077 is 040. Standard input skips this test.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) {
      Die("%s must be a regular file readable by its owner only%s", path);
    }
  }
  // Room for two lines of 255 bytes, each with CR and LF: 514 bytes, under the 599 that Slurp can
  // fill.
  char buf[600];
  const char* at = buf;
  if (Slurp(fd, buf, sizeof buf) < 0 || !TakeLine(at, g_user, sizeof g_user) || !TakeLine(at, g_pass, sizeof g_pass)) {
    Die("%s: a user name line and a password line of at most 255 bytes each%s", path);
  }
  // Unlike a plain memset, this is not optimised away although buf is not read again. The
  // credentials then remain in g_user and g_pass.
  explicit_bzero(buf, sizeof buf);
  if (fd != 0) ::close(fd);
}

// The router's own resolver: the first name server of /etc/resolv.conf.
void SystemResolver(sockaddr_storage& out) {
  int fd = ::open("/etc/resolv.conf", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char buf[4096], line[256], addr[80];
  // The reduced size keeps room for the newline added below: n is at most 4094, so the newline and
  // NUL take indexes 4094 and 4095 at most.
  ssize_t n = Slurp(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n < 0) return;
  buf[n] = '\n';  // the last line may lack its own
  buf[n + 1] = '\0';
  for (const char* at = buf; TakeLine(at, line, sizeof line);) {
    char ip[64];
    // The width 63 matches ip[64]. Comments and other settings do not match and are passed over.
    if (std::sscanf(line, " nameserver %63s", ip) != 1) continue;
    ferrolane::FormatHostPort(addr, sizeof addr, ip, 53);
    if (ParseAddr(addr, out)) break;
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  const char* pidfile = nullptr;
  const char* credentials = nullptr;
  bool localDnsGiven = false;
  bool haveUpstream = false;
  long port = -1;
  for (int i = 1; i < argc; ++i) {
    const char* f = argv[i];
    if (std::strcmp(f, "-syslog") == 0) {
      o.syslog = true;
      continue;
    }
    if (std::strcmp(f, "-udp") == 0) {
      o.udp = true;
      continue;
    }
    // The flags from here on take a value, so one at the end of the list leads to the usage text.
    if (i + 1 >= argc) Usage();
    const char* v = argv[++i];
    if (std::strcmp(f, "-port") == 0) {
      // Zero is allowed and lets the kernel choose: Listen binds the first socket, reads back its
      // port and uses it for the others. The initial -1 therefore marks a missing flag.
      port = Number(v, 0, 65535, f);
    } else if (std::strcmp(f, "-upstream") == 0) {
      if (!ParseAddr(v, o.upstream)) Die("invalid -upstream (IP:PORT): %s", v);
      haveUpstream = true;
    } else if (std::strcmp(f, "-credentials") == 0) {
      credentials = v;
    } else if (std::strcmp(f, "-name") == 0) {
      o.name = v;
    } else if (std::strcmp(f, "-pidfile") == 0) {
      pidfile = v;
    } else if (std::strcmp(f, "-max-conns") == 0) {
      o.maxConns = static_cast<int>(Number(v, 1, 1'000'000, f));
    } else if (std::strcmp(f, "-connect-timeout") == 0) {
      o.connectTimeoutMs = static_cast<int>(Number(v, 1, 3600, f) * 1000);
    } else if (std::strcmp(f, "-idle-timeout") == 0) {
      // The largest value, 86400 s, becomes 86,400,000 ms, which still fits an int.
      o.idleTimeoutMs = static_cast<int>(Number(v, 1, 86400, f) * 1000);
    } else if (std::strcmp(f, "-dns") == 0) {
      // "off" stores nothing. Listen serves DNS when this address has a non-zero family.
      if (std::strcmp(v, "off") != 0 && !ParseAddr(v, o.dnsUpstream)) Die("invalid -dns (IP:PORT or off): %s", v);
    } else if (std::strcmp(f, "-local-dns") == 0) {
      if (!ParseAddr(v, o.localDns)) Die("invalid -local-dns (IP:PORT): %s", v);
      localDnsGiven = true;
    } else if (std::strcmp(f, "-whitelist") == 0) {
      o.whitelist = v;
    } else if (std::strcmp(f, "-max-udp") == 0) {
      o.maxUdp = static_cast<int>(Number(v, 1, 100'000, f));
    } else if (std::strcmp(f, "-stats") == 0) {
      o.stats = v;
    } else {
      Usage();
    }
  }
  if (port < 0 || !haveUpstream) Usage();
  o.port = static_cast<std::uint16_t>(port);
  if (credentials != nullptr) ReadCredentials(credentials);
  o.user = g_user;
  o.pass = g_pass;
  // The system's resolver is looked up only when DNS is forwarded with a whitelist and no local
  // server was named.
  if (o.dnsUpstream.ss_family != 0 && o.whitelist != nullptr && !localDnsGiven) SystemResolver(o.localDns);
  // Done before Listen, which may already emit a line to syslog.
  if (o.syslog) ::openlog("ferrolane-relay", LOG_PID, LOG_DAEMON);

  // Each open connection holds two sockets and up to two pipes; the common
  // soft limit of 1024 descriptors would cut the connection limit short.
  rlimit nofile{};
  // A process may raise its soft limit up to the hard one without privilege.
  if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
    nofile.rlim_cur = nofile.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &nofile);
  }

  Relay relay(o);
  char err[160];
  if (!relay.Listen(err, sizeof err)) Die("%s%s", err);
  g_relay = &relay;
  struct sigaction sa{};
  sa.sa_handler = OnSignal;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  // With SIGPIPE ignored, writing to a closed pipe, such as standard error, returns an error
  // instead of ending the process. Ignoring SIGHUP keeps the relay running when its terminal goes
  // away.
  sa.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &sa, nullptr);
  ::sigaction(SIGHUP, &sa, nullptr);

  // Written after Listen has succeeded, so a start that fails to bind leaves an existing pid file
  // untouched.
  if (pidfile != nullptr) {
    int fd = ::open(pidfile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    char line[24];
    int n = std::snprintf(line, sizeof line, "%ld\n", static_cast<long>(::getpid()));
    if (fd < 0 || ::write(fd, line, static_cast<std::size_t>(n)) != n) Die("cannot write %s: %s", pidfile, std::strerror(errno));
    ::close(fd);
  }
  // Returns after Stop has set the flag that the loop tests.
  relay.Run();
  if (pidfile != nullptr) ::unlink(pidfile);
  return 0;
}
