// Baselines for the daemon's rows, compiled by bench/rows/daemon.sh:
//   baseline idle          a do-nothing program linked to the daemon's shared
//                          libraries; waits until killed
//   baseline spawn N       this process's CPU per bare "sh -c true" run, in µs
//   baseline post URL N    this process's CPU per POST over a fresh
//                          connection, in µs
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yaml.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

static double CpuMicros() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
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
      if (posix_spawnp(&pid, "sh", nullptr, nullptr, args, environ) != 0) return 1;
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
  std::fprintf(stderr, "usage: baseline idle | spawn N | post URL N\n");
  return 2;
}
