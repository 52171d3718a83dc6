// The names whose queries go to the router's own resolver rather than
// through the proxy, read from the whitelist file and read again when it
// changes (looked at no more than once a second).
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "relay/relay.h"

namespace ferrolane::relay {

bool Relay::Whitelisted(const char* name) {
  if (o_.whitelist == nullptr) return false;
  if (wlChecked_ < 0 || now_ - wlChecked_ >= 1000) {
    wlChecked_ = now_;
    struct stat st{};
    std::int64_t stamp = -2;
    if (::stat(o_.whitelist, &st) == 0) {
      stamp = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec + st.st_size;
    }
    if (stamp != wlStamp_) {
      wlStamp_ = stamp;
      std::free(wl_);
      wl_ = nullptr;
      wlLen_ = 0;
      int fd = stamp != -2 ? ::open(o_.whitelist, O_RDONLY | O_CLOEXEC) : -1;
      std::size_t size = static_cast<std::size_t>(st.st_size);
      if (fd >= 0 && (wl_ = static_cast<char*>(std::malloc(size + 1))) != nullptr) {
        for (ssize_t got; wlLen_ < size && (got = ::read(fd, wl_ + wlLen_, size - wlLen_)) > 0;) {
          wlLen_ += static_cast<std::size_t>(got);
        }
        for (std::size_t i = 0; i < wlLen_; ++i) {
          if (wl_[i] == '\n' || wl_[i] == '\r') wl_[i] = '\0';
        }
        wl_[wlLen_] = '\0';
      }
      if (fd >= 0) ::close(fd);
    }
  }
  for (std::size_t i = 0; i < wlLen_; i += std::strlen(wl_ + i) + 1) {
    if (wl_[i] != '\0' && ::strcasecmp(wl_ + i, name) == 0) return true;
  }
  return false;
}

}  // namespace ferrolane::relay
