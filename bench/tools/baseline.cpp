// Baselines for the daemon's rows, compiled by bench/lib/world.sh:
//   baseline idle          a do-nothing program linked to the daemon's shared
//                          libraries; waits until killed
//   baseline spawn N       this process's CPU per bare "sh -c true" run, in µs
//   baseline post URL N    this process's CPU per POST over a fresh
//                          connection, in µs
//   baseline run FILE      runs each line of FILE ("script args...", split
//                          at blanks) with sh, one after another; prints
//                          each run's wall time in µs, one a line, as
//                          it ends (FILE may be a pipe)
// Both spawning modes start /bin/sh by its path, as the daemon does.
//   baseline write FILE N  the median wall time in µs of writing FILE's
//                          content to a temporary file, fsync and rename
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>
#include <yaml.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

static double CpuMicros() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
}

static double WallMicros() {
  using namespace std::chrono;
  return duration<double, std::micro>(steady_clock::now().time_since_epoch()).count();
}

static int RunList(const char* file) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> parts{"sh"};
    for (std::string w; words >> w;) parts.push_back(w);
    if (parts.size() < 2) continue;
    std::vector<char*> args;
    for (auto& p : parts) args.push_back(p.data());
    args.push_back(nullptr);
    const double start = WallMicros();
    pid_t pid = 0;
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, args.data(), environ) != 0) return 1;
    int status = 0;
    waitpid(pid, &status, 0);
    std::printf("%.1f\n", WallMicros() - start);
    std::fflush(stdout);
  }
  return 0;
}

static int WriteSynced(const char* file, int n) {
  std::ifstream in(file, std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string tmp = std::string(file) + ".w.tmp", dst = std::string(file) + ".w";
  std::vector<double> times;
  for (int i = 0; i < n; ++i) {
    const double start = WallMicros();
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()) || fsync(fd) != 0) return 1;
    close(fd);
    if (rename(tmp.c_str(), dst.c_str()) != 0) return 1;
    times.push_back(WallMicros() - start);
  }
  std::sort(times.begin(), times.end());
  std::printf("%.1f\n", times[times.size() / 2]);
  return 0;
}

static size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "idle") == 0) {
    // Touch each library once so that it is mapped and initialised.
    (void)curl_version();
    (void)OpenSSL_version_num();
    (void)yaml_get_version_string();
    for (;;) pause();
  }
  if (argc == 3 && std::strcmp(argv[1], "spawn") == 0) {
    const int n = std::atoi(argv[2]);
    const double start = CpuMicros();
    for (int i = 0; i < n; ++i) {
      char sh[] = "sh", c[] = "-c", t[] = "true";
      char* args[] = {sh, c, t, nullptr};
      pid_t pid = 0;
      if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, args, environ) != 0) return 1;
      int status = 0;
      waitpid(pid, &status, 0);
    }
    std::printf("%.1f\n", (CpuMicros() - start) / n);
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "post") == 0) {
    const int n = std::atoi(argv[3]);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const double start = CpuMicros();
    for (int i = 0; i < n; ++i) {
      CURL* h = curl_easy_init();
      curl_easy_setopt(h, CURLOPT_URL, argv[2]);
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, "{}");
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Discard);
      curl_easy_perform(h);
      curl_easy_cleanup(h);
    }
    std::printf("%.1f\n", (CpuMicros() - start) / n);
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "run") == 0) return RunList(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "write") == 0) return WriteSynced(argv[2], std::max(1, std::atoi(argv[3])));
  std::fprintf(stderr, "usage: baseline idle | spawn N | post URL N | run FILE | write FILE N\n");
  return 2;
}
