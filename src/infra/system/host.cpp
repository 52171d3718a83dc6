// The host's own readings: its name, its interfaces and the load and memory
// figures the kernel keeps under /proc. Read directly, not through a script:
// they cost a system call or a small file read each.
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <unistd.h>

#include <algorithm>

#include "infra/system/sysctrl.h"
#include "pkg/fs/file.h"

namespace ferrolane::system {

std::string OpenWrtController::HostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::vector<core::HostInterface> OpenWrtController::HostInterfaces() {
  std::vector<core::HostInterface> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  // The link-layer entries come first, one per interface, in index order.
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    const std::size_t len = std::min<std::size_t>(ll->sll_halen, sizeof ll->sll_addr);
    out.push_back({.name = a->ifa_name,
                   .up = (a->ifa_flags & IFF_UP) != 0,
                   .loopback = (a->ifa_flags & IFF_LOOPBACK) != 0,
                   .mac = core::FormatHardwareAddress({ll->sll_addr, ll->sll_addr + len})});
  }
  ::freeifaddrs(list);
  return out;
}

core::HostFigureTexts OpenWrtController::HostFigures() {
  // A file that cannot be read gives an empty text.
  return {.processStatus = fs::ReadFile("/proc/self/status").value,
          .loadAvg = fs::ReadFile("/proc/loadavg").value,
          .memInfo = fs::ReadFile("/proc/meminfo").value};
}

}  // namespace ferrolane::system
