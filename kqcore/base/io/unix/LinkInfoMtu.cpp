// The path MTU of a destination, asked of the kernel's routing table.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "kqcore/base/io/LinkInfo.h"

namespace io {

namespace {

constexpr int kBufSize = 4112;
constexpr int kReceives = 4;

// Atomic, so that calls running at once on different threads take different numbers.
std::atomic<uint32_t> sequence{0};

// Netlink pads messages and attributes to 4 bytes: 5 becomes 8, and 8 stays 8.
size_t align4(size_t n) {
  return (n + 3) & ~size_t(3);
}

}  // namespace

// Asks the kernel which route leads to `dest`, reads the outgoing interface from the reply and
// returns that interface's MTU, or -1 when the MTU query itself fails. A failing socket call, a
// malformed reply, a kernel error or no reply at all throws.
int getMtu(const IpInfo& dest) {
  int alen = 0;
  const unsigned char* addr = dest.binaryAddress(&alen);
  int family = dest.family() == AF_INET6 ? AF_INET6 : AF_INET;

  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) throw plat::SystemException("socket", errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct sockaddr_nl local {};
  local.nl_family = AF_NETLINK;
  if (::bind(fd, reinterpret_cast<struct sockaddr*>(&local), sizeof local) < 0)
    throw plat::SystemException("bind", errno);
  socklen_t llen = sizeof local;
  // Binding with port id 0 lets the kernel choose one. It is read back here because replies are
  // matched against it.
  if (::getsockname(fd, reinterpret_cast<struct sockaddr*>(&local), &llen) < 0)
    throw plat::SystemException("getsockname", errno);
  uint32_t portId = local.nl_pid;

  alignas(4) unsigned char buf[kBufSize];
  memset(buf, 0, sizeof buf);
  uint32_t seq = ++sequence;
  auto* nh = reinterpret_cast<struct nlmsghdr*>(buf);
  // For IPv4 this is 16 + 12 + 4 + 4 = 36 bytes, for IPv6 48.
  nh->nlmsg_len = uint32_t(align4(sizeof(struct nlmsghdr) + sizeof(struct rtmsg) +
                                  sizeof(struct rtattr) + size_t(alen)));
  nh->nlmsg_type = RTM_GETROUTE;
  nh->nlmsg_flags = NLM_F_REQUEST;
  nh->nlmsg_seq = seq;
  nh->nlmsg_pid = 0;
  auto* rt = reinterpret_cast<struct rtmsg*>(buf + sizeof(struct nlmsghdr));
  rt->rtm_family = static_cast<unsigned char>(family);
  // The length is in bits and names the full address: 32 for IPv4, 128 for IPv6.
  rt->rtm_dst_len = static_cast<unsigned char>(alen * 8);
  auto* rta =
      reinterpret_cast<struct rtattr*>(buf + sizeof(struct nlmsghdr) + sizeof(struct rtmsg));
  rta->rta_type = RTA_DST;
  rta->rta_len = static_cast<unsigned short>(sizeof(struct rtattr) + size_t(alen));
  memcpy(reinterpret_cast<unsigned char*>(rta) + sizeof(struct rtattr), addr, size_t(alen));

  struct sockaddr_nl kernel {};
  kernel.nl_family = AF_NETLINK;
  // The request is sent from `buf`, which the receives below then overwrite, so nothing may read
  // `nh`, `rt` or `rta` as the request after that.
  struct iovec iov = {buf, nh->nlmsg_len};
  struct msghdr msg {};
  msg.msg_name = &kernel;
  msg.msg_namelen = sizeof kernel;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (::sendmsg(fd, &msg, 0) < 0) throw plat::SystemException("sendmsg", errno);

  // Receives do not wait. An interrupted or empty one, a message not from the kernel, or a
  // datagram without the answer each uses up an attempt.
  for (int attempt = 0; attempt < kReceives; attempt++) {
    struct sockaddr_nl from {};
    socklen_t flen = sizeof from;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT,
                           reinterpret_cast<struct sockaddr*>(&from), &flen);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      throw plat::SystemException("netlink error", errno);
    }
    if (n == 0) throw plat::SystemException("netlink error", 0);
    // Port id 0 is the kernel; messages from other senders are ignored.
    if (from.nl_pid != 0) continue;

    size_t off = 0;
    size_t total = size_t(n);
    while (off < total) {
      size_t remaining = total - off;
      if (remaining < sizeof(struct nlmsghdr)) throw plat::Exception("netlink truncated");
      struct nlmsghdr h;
      memcpy(&h, buf + off, sizeof h);
      // The lower bound makes `off` advance on each pass, and the upper one keeps reads inside the
      // received bytes.
      if (h.nlmsg_len < sizeof(struct nlmsghdr) || h.nlmsg_len > remaining)
        throw plat::Exception("netlink truncated");
      const unsigned char* m = buf + off;
      if (h.nlmsg_pid == portId && h.nlmsg_seq == seq) {
        // More than 27 means at least 28 bytes: the 16-byte header and the 12-byte `rtmsg` copied
        // next.
        if (h.nlmsg_type == RTM_NEWROUTE && h.nlmsg_len > 27) {
          struct rtmsg r;
          memcpy(&r, m + sizeof(struct nlmsghdr), sizeof r);
          if (r.rtm_family == family) {
            size_t a = sizeof(struct nlmsghdr) + sizeof(struct rtmsg);
            while (a + sizeof(struct rtattr) <= h.nlmsg_len) {
              struct rtattr at;
              memcpy(&at, m + a, sizeof at);
              // A length under 4 could keep the walk from advancing, and one past the message
              // would read beyond it.
              if (at.rta_len < sizeof(struct rtattr) || at.rta_len > h.nlmsg_len - a) break;
              // Eight bytes are the 4-byte attribute header and a 4-byte interface index.
              if (at.rta_type == RTA_OIF && at.rta_len == 8) {
                int index = 0;
                memcpy(&index, m + a + sizeof(struct rtattr), sizeof index);
                char name[IF_NAMESIZE + 1] = {};
                if (!if_indextoname(unsigned(index), name))
                  throw plat::SystemException("if_indextoname", errno);
                // AF_INET only selects the socket used for the query; the MTU belongs to the
                // interface, whatever the route's family.
                return getInterfaceMtu(name, AF_INET);
              }
              a += align4(at.rta_len);
            }
            throw plat::Exception("netlink error: device not returned");
          }
        } else if (h.nlmsg_type == NLMSG_ERROR) {
          // 36 bytes are the 16-byte header and the 20 bytes of `nlmsgerr`.
          if (h.nlmsg_len < 36) throw plat::Exception("netlink error message");
          int error = 0;
          memcpy(&error, m + sizeof(struct nlmsghdr) + offsetof(struct nlmsgerr, error),
                 sizeof error);
          // The kernel reports errors as negative errno values, so -101 is thrown as 101.
          throw plat::SystemException("netlink error message", -error);
        }
      }
      // Padding may carry `off` past `total` after the last message, which ends the loop just the
      // same.
      off += align4(h.nlmsg_len);
    }
  }
  throw plat::Exception("netlink error: no reply");
}

}  // namespace io
