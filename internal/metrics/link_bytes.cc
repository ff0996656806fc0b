#include "internal/metrics/link_bytes.h"

#include <dirent.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>

namespace metrics {
namespace {

// The peer port of a connected socket, or -1.
int PeerPort(int fd) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return -1;
  if (peer.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(peer).sin_port);
  if (peer.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(peer).sin6_port);
  return -1;
}

}  // namespace

uint64_t LinkBytesSent::Total() {
  std::map<ino_t, uint64_t> now;
  if (DIR* fds = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(fds)) {
      char* end = nullptr;
      const long fd = std::strtol(entry->d_name, &end, 10);
      if (end == entry->d_name || *end != '\0' || fd == ::dirfd(fds)) continue;
      struct stat about {};
      if (::fstat(int(fd), &about) != 0 || !S_ISSOCK(about.st_mode)) continue;
      tcp_info info{};
      socklen_t length = sizeof info;
      if (::getsockopt(int(fd), IPPROTO_TCP, TCP_INFO, &info, &length) != 0) continue;  // not TCP
      if (PeerPort(int(fd)) != broker_port_) continue;
      now[about.st_ino] = info.tcpi_bytes_sent;
    }
    ::closedir(fds);
  }
  std::lock_guard<std::mutex> hold(lock_);
  for (const auto& [inode, bytes] : open_) {
    if (!now.count(inode)) closed_ += bytes;
  }
  uint64_t total = closed_;
  for (const auto& [inode, bytes] : now) total += bytes;
  open_ = std::move(now);
  return total;
}

}  // namespace metrics
