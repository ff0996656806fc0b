/*
 * Asks the kernel for all TCP sockets whose peer port is the broker's, keeps those belonging to
 * this process, and adds up the bytes they have sent. Total works from the difference between two
 * looks: sockets still there replace their old figures, and those gone move into a closed sum.
 * Sockets are told apart by inode, which both the kernel's dump and the descriptor names give.
 */
#include "internal/metrics/link_bytes.h"

#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "internal/common/file_descriptor.h"

namespace metrics {
namespace {

// The inodes of this process's sockets, read from the names of its
// descriptors: the descriptors themselves, which other threads own, are
// not touched.
std::set<ino_t> OwnSocketInodes() {
  std::set<ino_t> inodes;
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return inodes;
  while (const dirent* entry = ::readdir(fds)) {
    if (entry->d_name[0] == '.') continue;
    char target[64];
    // readlinkat does not end the text with a null byte, so one byte is kept free for it.
    ssize_t n = ::readlinkat(::dirfd(fds), entry->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    // The number ends at the bracket: socket:[12345] gives inode 12345.
    if (std::strncmp(target, "socket:[", 8) == 0) inodes.insert(ino_t(std::strtoull(target + 8, nullptr, 10)));
  }
  ::closedir(fds);
  return inodes;
}

// Adds, for each TCP socket of family whose peer port is port, whoever
// owns it, the bytes it has sent (the kernel's sock_diag dump).
void AddSentBytes(int family, int port, std::map<ino_t, uint64_t>& sent) {
  common::FileDescriptor diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diag.valid()) return;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.request.sdiag_family = uint8_t(family);
  ask.request.sdiag_protocol = IPPROTO_TCP;
  // Every bit set asks for sockets in every TCP state.
  ask.request.idiag_states = ~0u;
  // Extension numbers start at 1 and their bits at 0, hence the minus 1.
  ask.request.idiag_ext = 1 << (INET_DIAG_INFO - 1);
  if (::send(diag.get(), &ask, sizeof ask, 0) != ssize_t(sizeof ask)) return;
  alignas(nlmsghdr) char buffer[32768];
  while (true) {
    ssize_t got = ::recv(diag.get(), buffer, sizeof buffer, 0);
    if (got <= 0) return;
    int left = int(got);
    for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(message, left);
         message = NLMSG_NEXT(message, left)) {
      if (message->nlmsg_type == NLMSG_DONE || message->nlmsg_type == NLMSG_ERROR) return;
      auto* socket = static_cast<inet_diag_msg*>(NLMSG_DATA(message));
      if (ntohs(socket->id.idiag_dport) != port) continue;
      int attributes_left = int(message->nlmsg_len - NLMSG_LENGTH(sizeof *socket));
      for (auto* attribute = reinterpret_cast<rtattr*>(socket + 1); RTA_OK(attribute, attributes_left);
           attribute = RTA_NEXT(attribute, attributes_left)) {
        if (attribute->rta_type != INET_DIAG_INFO) continue;
        // The kernel's tcp_info may be shorter than this one, so an attribute that ends before the
        // sent bytes is passed over; the copy below also guards against a longer one.
        if (RTA_PAYLOAD(attribute) < offsetof(tcp_info, tcpi_bytes_sent) + sizeof(uint64_t)) continue;
        tcp_info info{};
        std::memcpy(&info, RTA_DATA(attribute), std::min<size_t>(RTA_PAYLOAD(attribute), sizeof info));
        sent[ino_t(socket->idiag_inode)] = info.tcpi_bytes_sent;
      }
    }
  }
}

}  // namespace

uint64_t LinkBytesSent::Total() {
  // Held through the whole look, so callers at the same moment wait and then share its result.
  std::lock_guard<std::mutex> hold(lock_);
  const common::Clock::TimePoint at = clock_.Now();
  if (looked_ && at - *looked_ < look_every_) return SumLocked();
  looked_ = at;
  std::map<ino_t, uint64_t> now;
  AddSentBytes(AF_INET, broker_port_, now);
  AddSentBytes(AF_INET6, broker_port_, now);
  // Whose each connection is, is looked up once, when it first shows.
  std::erase_if(others_, [&](ino_t inode) { return !now.count(inode); });
  bool unknown = false;
  for (const auto& [inode, bytes] : now) unknown = unknown || (!open_.count(inode) && !others_.count(inode));
  // The descriptors are listed only if some inode is in neither set.
  const std::set<ino_t> own = unknown ? OwnSocketInodes() : std::set<ino_t>{};
  std::erase_if(now, [&](const auto& socket) {
    if (open_.count(socket.first)) return false;  // the process's, seen before
    bool theirs = others_.count(socket.first) || !own.count(socket.first);
    if (theirs) others_.insert(socket.first);
    return theirs;
  });
  // Must run before open_ is replaced: a connection closed at 1000 bytes moves into closed_, and a
  // new one with 300 makes the total 1300.
  for (const auto& [inode, bytes] : open_) {
    if (!now.count(inode)) closed_ += bytes;
  }
  open_ = std::move(now);
  return SumLocked();
}

uint64_t LinkBytesSent::SumLocked() const {
  uint64_t total = closed_;
  for (const auto& [inode, bytes] : open_) total += bytes;
  return total;
}

}  // namespace metrics
