/*
 * Runs shell scripts as child processes and collects their merged output, with cancellation
 * through a Context. RealCommandRunner takes its current environment under the lock and passes it
 * to RunShellScript, which prepares the pipes, starts the child through Spawn and then loops in
 * poll until the output has ended and the child has been reaped. A wake pipe written by the
 * context's hook brings cancellation into the same poll. The input is written whole before the
 * start, so the loop never has to feed the script while draining it. Fd objects own the
 * descriptors, so early returns close them.
 */
#include "infra/system/runner.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "infra/system/process.h"

extern char** environ;

namespace ferrolane::system {
namespace {

// Owns one descriptor and closes it on destruction; -1 means none. Copying is deleted because two
// owners would close the same number twice, the second time perhaps hitting a descriptor opened
// since.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  int get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

Error SysError(const std::string& what, int err) { return Error::New(what + ": " + std::strerror(err)); }

std::string SignalName(int sig) {
  switch (sig) {
    case SIGKILL: return "killed";
    case SIGTERM: return "terminated";
    case SIGINT: return "interrupt";
    case SIGHUP: return "hangup";
    case SIGQUIT: return "quit";
    case SIGABRT: return "aborted";
    case SIGSEGV: return "segmentation fault";
    case SIGBUS: return "bus error";
    case SIGPIPE: return "broken pipe";
    default: return "signal " + std::to_string(sig);
  }
}

// Decodes a waitpid status. On Linux, 0 gives no error, 256 gives "exit status 1" and 9 gives
// "signal: killed".
Error StatusError(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    return code == 0 ? Error() : Error::New("exit status " + std::to_string(code));
  }
  if (WIFSIGNALED(status)) return Error::New("signal: " + SignalName(WTERMSIG(status)));
  return Error::New("unexpected wait status " + std::to_string(status));
}

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

// Starts the script in a process group of its own, so that a kill reaches
// the background processes it leaves behind too. inFd < 0: input from /dev/null.
int Spawn(pid_t* pid, int inFd, int outFd, const std::string& scriptPath, const std::vector<std::string>& args,
          const std::vector<std::string>* env) {
  SpawnSetup s;
  if (inFd >= 0) {
    posix_spawn_file_actions_adddup2(&s.actions, inFd, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&s.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&s.actions, outFd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&s.actions, outFd, STDERR_FILENO);

  // Signals the daemon blocks or ignores must not stay blocked or ignored in
  // the scripts and in the programs they start.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGCHLD, SIGALRM}) {
    sigaddset(&defaults, sig);
  }
  // An attribute takes effect only if its flag is set here. Group 0 makes the child's pid the
  // group id, which the kill of -pid in RunShellScript relies on.
  posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&s.attr, 0);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &defaults);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>("sh"));
  argv.push_back(const_cast<char*>(scriptPath.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // A null env stands for the daemon's environment, whereas an empty vector gives the script no
  // variables at all.
  if (env != nullptr) {
    for (const auto& v : *env) envp.push_back(const_cast<char*>(v.c_str()));
    envp.push_back(nullptr);
  }
  // The shell by its path: a PATH from the environment does not choose it, and
  // no run pays for a search of the PATH.
  return posix_spawn(pid, "/bin/sh", &s.actions, &s.attr, argv.data(), env != nullptr ? envp.data() : environ);
}

// Gives a descriptor that becomes readable when the process exits, or -1 if the build or the
// kernel lacks the call; RunShellScript then falls back to a timed poll.
int OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

static_assert(kMaxScriptInput <= PIPE_BUF);

// Fills a new pipe whose read end is still ours, before the script starts:
// an empty pipe takes PIPE_BUF bytes at once and no reader can have gone, so
// this neither waits on the script nor raises SIGPIPE, which the daemon does
// not ignore.
Error FillInput(int writeFd, std::string_view input) {
  // With O_NONBLOCK a write that finds no room fails with EAGAIN instead of hanging the daemon.
  if (::fcntl(writeFd, F_SETFL, O_NONBLOCK) != 0) return SysError("input pipe", errno);
  while (!input.empty()) {
    ssize_t n = ::write(writeFd, input.data(), input.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return SysError("writing script input", n < 0 ? errno : EIO);
    input.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The caller keeps reading past the cap, since a script would block on a full pipe. With room for
// 1000 more bytes, a chunk of 16384 adds its first 1000.
void AppendCapped(std::string& out, const char* data, std::size_t n) {
  if (out.size() < kMaxScriptOutput) out.append(data, std::min(n, kMaxScriptOutput - out.size()));
}

}  // namespace

Result<std::string> RunShellScript(const Context& ctx, const std::string& scriptPath,
                                   const std::vector<std::string>& args, const std::vector<std::string>* env,
                                   std::string_view input) {
  if (Error e = ctx.Err()) return {"", e};
  if (input.size() > kMaxScriptInput) {
    return {"", Error::New("script input longer than " + std::to_string(kMaxScriptInput) + " bytes")};
  }

  int p[2];
  Fd inR;
  if (!input.empty()) {
    if (::pipe2(p, O_CLOEXEC) != 0) return {"", SysError("input pipe", errno)};
    inR.Reset(p[0]);
    Fd inW(p[1]);  // closed before the script starts: its input ends
    if (Error e = FillInput(inW.get(), input)) return {"", e};
  }
  if (::pipe2(p, O_CLOEXEC) != 0) return {"", SysError("output pipe", errno)};
  Fd outR(p[0]), outW(p[1]);
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return {"", SysError("wake pipe", errno)};
  Fd wakeR(p[0]), wakeW(p[1]);

  pid_t pid = 0;
  int rc = Spawn(&pid, inR.get(), outW.get(), scriptPath, args, env);
  inR.Close();
  // The daemon's own copy of the write end must go, or the read end would never report the end of
  // the output and the loop below would not finish.
  outW.Close();
  if (rc != 0) return {"", SysError("failed to start sh", rc)};

  ContextHook hook = ctx.OnDone([fd = wakeW.get()] {
    char b = 1;
    (void)!::write(fd, &b, 1);
  });
  Fd pidFd(OpenPidFd(pid));

  std::string out;
  // On the stack: a script run is frequent, its output small.
  std::array<char, 16 * 1024> buf;
  bool eof = false, exited = false, cancelled = false;
  int status = 0;
  Error pollErr, waitErr;
  // Both conditions are needed: the output can end while the script still runs, and a background
  // process holding the pipe can keep it open after the script has exited.
  while (!(eof && exited)) {
    if (!exited) {
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        exited = true;
      } else if (r < 0 && errno != EINTR) {
        // Someone else reaped it (SIGCHLD ignored): the status is lost.
        exited = true;
        waitErr = SysError("wait", errno);
      }
    }
    if (eof && exited) break;

    pollfd fds[3];
    nfds_t n = 0;
    fds[n++] = {wakeR.get(), POLLIN, 0};
    int outIdx = -1;
    if (!eof) {
      outIdx = static_cast<int>(n);
      fds[n++] = {outR.get(), POLLIN, 0};
    }
    if (!exited && pidFd.get() >= 0) fds[n++] = {pidFd.get(), POLLIN, 0};
    // Without a pidfd the exit after the end of output is noticed by polling.
    int timeout = (eof && !exited && pidFd.get() < 0) ? 10 : -1;
    if (::poll(fds, n, timeout) < 0) {
      if (errno == EINTR) continue;
      pollErr = SysError("waiting for script", errno);
      cancelled = true;
      break;
    }
    // Cancellation takes precedence over pending output. What was read so far is still returned
    // beside the error.
    if (fds[0].revents != 0) {
      cancelled = true;
      break;
    }
    if (outIdx >= 0 && fds[outIdx].revents != 0) {
      // poll also reports a hang-up with no data left; the read then returns 0, which marks the
      // end of the output.
      ssize_t got = ::read(outR.get(), buf.data(), buf.size());
      if (got > 0) {
        AppendCapped(out, buf.data(), static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        eof = true;
      }
    }
  }

  Error err;
  if (cancelled) {
    ::kill(-pid, SIGKILL);
    // The blocking wait after the kill collects the child, which would otherwise remain as a
    // zombie.
    if (!exited) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    err = ctx.Err();
    if (!err) err = pollErr;
  } else {
    // waitErr goes first because status is still 0 in that case, and StatusError would report
    // success.
    err = waitErr ? waitErr : StatusError(status);
  }
  // The hook holds the bare number of wakeW, so it is reset while that descriptor is still open; a
  // write after the close could reach an unrelated descriptor given the same number.
  hook.Reset();
  return {std::move(out), err};
}

Result<std::string> RealCommandRunner::RunScript(const Context& ctx, const std::string& name,
                                                 const std::vector<std::string>& args) {
  return RunScriptWithInput(ctx, name, args, {});
}

Result<std::string> RealCommandRunner::RunScriptWithInput(const Context& ctx, const std::string& name,
                                                          const std::vector<std::string>& args,
                                                          const std::string& input) {
  // The copied pointer keeps this environment alive for the whole run, even if SetEnvironment
  // installs another meanwhile, and the lock need not be held while the script runs.
  std::shared_ptr<const std::vector<std::string>> env;
  {
    std::lock_guard lock(mu_);
    env = env_;
  }
  return RunShellScript(ctx, std::string(kScriptsDir) + name, args, env.get(), input);
}

// Builds a new list and swaps the pointer instead of altering the old list, which a script start
// may still be reading. Only inherited variables are withheld: a name in both vars and withheld is
// still set from vars.
void RealCommandRunner::SetEnvironment(const std::vector<std::pair<std::string, std::string>>& vars,
                                       const std::vector<std::string>& withheld) {
  auto env = std::make_shared<std::vector<std::string>>();
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    bool dropped = std::find(withheld.begin(), withheld.end(), name) != withheld.end();
    for (const auto& [n, v] : vars) dropped = dropped || n == name;
    if (!dropped) env->emplace_back(entry);
  }
  for (const auto& [name, value] : vars) env->push_back(name + "=" + value);
  std::lock_guard lock(mu_);
  env_ = std::move(env);
}

}  // namespace ferrolane::system
