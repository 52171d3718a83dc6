// The host's own readings: its name, its interfaces and the load and memory
// figures the kernel keeps under /proc. Read directly, not through a script:
// they cost a system call or a small file read each.
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "infra/system/sysctrl.h"

namespace ferrolane::system {
namespace {

// The whole file, or empty when it cannot be read.
std::string fileText(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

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
  return {.processStatus = fileText("/proc/self/status"),
          .loadAvg = fileText("/proc/loadavg"),
          .memInfo = fileText("/proc/meminfo")};
}

}  // namespace ferrolane::system
