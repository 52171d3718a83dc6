/*
 * Reads whole files, creates directory chains and replaces files through a temporary one.
 * WriteFileAtomic creates the temporary file, has FillTemp give it its mode, owner and content,
 * and renames it only once it is synced and closed. RemoveLeftovers derives its directory and
 * prefix through the same helpers, so a change to the naming must reach both.
 */
#include "pkg/fs/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "pkg/fs/path.h"

namespace ferrolane::fs {
namespace {

// A missing file gets its own kind so that callers can test for it with Is instead of comparing
// text.
Error SysError(const std::string& op, const std::string& path, int e) {
  return Error::New(op + " " + path + ": " + std::strerror(e), e == ENOENT ? ErrorKind::kNotFound : ErrorKind::kGeneric);
}

// The temporary files of a replacement of target are named this and mkostemp's
// six characters, in target's directory.
std::string TempPrefix(const std::string& target) { return "." + BaseOf(target) + ".tmp-"; }

// A symbolic link stays one: its final target is what gets replaced.
std::string ResolveLink(const std::string& path) {
  // realpath allocates the result, hence the free. It fails for a file that does not exist yet,
  // and the path is then used as given.
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return path;
  std::string out = real;
  std::free(real);
  return out;
}

// Mode and owner are set before the first byte is written, so the content does not sit under other
// permissions in the meantime. tmp serves only the error messages.
Error FillTemp(int fd, const std::string& tmp, std::string_view data, mode_t mode, const struct stat* old,
               FileOps& ops) {
  if (::fchmod(fd, mode) != 0) return SysError("chmod", tmp, errno);
  // Skipped when the old owner and group equal the process's effective ones. Otherwise a failed
  // change fails the replacement, so the file does not silently pass to another owner.
  if (old && (old->st_uid != ::geteuid() || old->st_gid != ::getegid()) &&
      ::fchown(fd, old->st_uid, old->st_gid) != 0) {
    return SysError("chown", tmp, errno);
  }
  while (!data.empty()) {
    ssize_t n = ops.Write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", tmp, errno);
    }
    // write may take only part of the data: if 4 of 10 bytes went out, the next round sends the
    // other 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  // Without the sync a power cut after the rename can expose an empty file.
  if (ops.Fsync(fd) != 0) return SysError("sync", tmp, errno);
  return {};
}

}  // namespace

ssize_t FileOps::Write(int fd, const void* buf, size_t n) { return ::write(fd, buf, n); }
int FileOps::Fsync(int fd) { return ::fsync(fd); }
int FileOps::Rename(const char* from, const char* to) { return ::rename(from, to); }

FileOps& SystemFileOps() {
  static FileOps ops;
  return ops;
}

Error WriteFileAtomic(const std::string& path, std::string_view data, const WriteOptions& opts) {
  FileOps& ops = opts.ops ? *opts.ops : SystemFileOps();
  const std::string target = ResolveLink(path);
  struct stat st;
  const bool exists = ::stat(target.c_str(), &st) == 0;
  // The mask keeps the permission, set-id and sticky bits and drops the file type that st_mode
  // also holds.
  const mode_t mode = exists && opts.keepMode ? (st.st_mode & 07777) : opts.mode;

  const std::string dir = DirOf(target);
  // The temporary file shares the target's directory because rename cannot cross file systems.
  // mkostemp overwrites the six X characters in place, so tmp then holds the real name.
  std::string tmp = dir + "/" + TempPrefix(target) + "XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return SysError("create temporary file in", dir, errno);
  Error err = FillTemp(fd, tmp, data, mode, exists ? &st : nullptr, ops);
  // The descriptor is closed in either case, but a close failure is reported only if nothing
  // failed earlier. It also prevents the rename.
  if (::close(fd) != 0 && !err) err = SysError("close", tmp, errno);
  if (!err && ops.Rename(tmp.c_str(), target.c_str()) != 0) err = SysError("rename", tmp, errno);
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ops.Fsync(dfd);  // the rename is done; a failed directory sync leaves nothing to undo
    ::close(dfd);
  }
  return {};
}

int RemoveLeftovers(const std::string& path) {
  const std::string target = ResolveLink(path);
  const std::string dir = DirOf(target);
  const std::string prefix = TempPrefix(target);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  int removed = 0;
  while (const struct dirent* e = ::readdir(d)) {
    // For "state.json" the prefix is ".state.json.tmp-", 16 characters, so only names of 22
    // characters can match.
    const std::string_view name = e->d_name;
    // mkostemp's six characters after the prefix, nothing else
    if (name.size() == prefix.size() + 6 && name.substr(0, prefix.size()) == prefix &&
        ::unlinkat(::dirfd(d), e->d_name, 0) == 0) {
      ++removed;
    }
  }
  ::closedir(d);
  return removed;
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, SysError("open", path, errno)};
  std::string out;
  struct stat st;
  // The size is only a hint to save reallocations; the loop reads to the end even if the file
  // reports zero or grows.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may change errno.
      int e = errno;
      ::close(fd);
      return {{}, SysError("read", path, e)};
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return {std::move(out), {}};
}

Error MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    // stat succeeded, so errno holds no reason and ENOTDIR is supplied by hand.
    return SysError("mkdir", dir, ENOTDIR);
  }
  std::string parent = DirOf(dir);
  // Parents come first: "a/b/c" creates "a", then "a/b". The recursion stops at "/", which is its
  // own parent, and at ".".
  if (parent != dir && parent != ".") {
    if (Error e = MkdirAll(parent, mode)) return e;
  }
  // EEXIST is accepted because another process may have created the directory since the stat, or
  // because a trailing slash made the parent the same directory: DirOf("a/b/") is "a/b".
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return SysError("mkdir", dir, errno);
  return {};
}

}  // namespace ferrolane::fs
