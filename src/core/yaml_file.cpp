/*
 * Reads a whole file and replaces one through a temporary file and a rename. WriteFileAtomic falls
 * back to WriteInPlace when it cannot create the temporary file or give it the right mode and
 * owner; both paths send their bytes through WriteAll, which also syncs them.
 */
#include "core/yaml_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace ferrolane::core::yaml {
namespace {

Error SysError(const std::string& op, const std::string& path, int e) {
  return Error::New(op + " " + path + ": " + std::strerror(e));
}

// write may take fewer bytes than asked: if 4 of 10 are taken, the loop goes on with the remaining
// 6. The sync must succeed before the caller renames, or a crash could leave the new name on
// incomplete data. The caller still owns fd.
Error WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd) != 0) return SysError("sync", path, errno);
  return {};
}

std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The fallback: same content, same inode, but a crash mid-write can leave a
// short file.
Error WriteInPlace(const std::string& path, std::string_view data, bool exists) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return SysError("open", path, errno);
  // The umask may have narrowed the mode given to open; an existing file's mode is left alone.
  if (!exists) ::fchmod(fd, 0644);
  Error err = WriteAll(fd, data, path);
  if (::close(fd) != 0 && !err) err = SysError("close", path, errno);
  return err;
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, SysError("open", path, errno)};
  std::string out;
  struct stat st;
  // The size is only a hint to save reallocations; the loop reads until end of file.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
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

Error WriteFileAtomic(const std::string& path, std::string_view data) {
  std::string target = path;
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    target = real;
    std::free(real);
  }
  struct stat st;
  bool exists = ::stat(target.c_str(), &st) == 0;
  mode_t mode = exists ? (st.st_mode & 07777) : 0644;

  // The temporary file sits beside the target because rename cannot cross file systems.
  // "/etc/a.yaml" gives "/etc/.a.yaml.tmp-XXXXXX", whose X's mkostemp fills in.
  std::string dir = DirOf(target);
  std::string base = target.substr(target.rfind('/') == std::string::npos ? 0 : target.rfind('/') + 1);
  std::string tmp = dir + "/." + base + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return WriteInPlace(target, data, exists);
  bool ownerOK = ::fchmod(fd, mode) == 0;
  // Without the right to change the owner, the in-place rewrite takes over, as it keeps the inode
  // and so the owner.
  if (ownerOK && exists && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) {
    ownerOK = ::fchown(fd, st.st_uid, st.st_gid) == 0;
  }
  if (!ownerOK) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return WriteInPlace(target, data, exists);
  }
  Error err = WriteAll(fd, data, tmp);
  if (::close(fd) != 0 && !err) err = SysError("close", tmp, errno);
  if (!err && ::rename(tmp.c_str(), target.c_str()) != 0) err = SysError("rename", tmp, errno);
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);  // the rename is done; a failed directory sync changes nothing we could undo
    ::close(dfd);
  }
  return {};
}

}  // namespace ferrolane::core::yaml
