// Test helper: a small network of the test's own network namespaces, made
// with `ip` (iproute2) and `nft` (nftables) and removed by the destructor:
//
//   server  198.18.1.2 (a0) and 198.18.2.2 (c0), default route via 198.18.1.1
//     |  |
//   nat     198.18.1.1 (a1), 198.18.2.1 (c1); 198.19.0.1 (b0) towards the
//     |     public segment, masquerading what leaves there (unless flat)
//   public  198.19.0.2 (the cloud's address) and 198.19.0.3 (the viewer's)
//
// Without the masquerade the public side routes 198.18.0.0/16 through the
// nat namespace, so the server is seen by its own addresses. The addresses
// lie outside the TURN client's default skipped subnets.
//
// The test's thread enters a namespace for a scope (NatNetwork::Enter):
// sockets it makes then, and processes it starts, live there. Names carry
// the test's pid ("kqnat<pid>-<n>-server"); those of processes that have
// ended are removed first. Needs root; where a namespace or the NAT table
// cannot be made, ok() is false and whyNot() says why, for GTEST_SKIP.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace hosted::test {

class NatNetwork {
 public:
  enum Side { kServer, kNat, kPublic };
  static constexpr const char* kServerAddress = "198.18.1.2";
  static constexpr const char* kServerAddress2 = "198.18.2.2";
  static constexpr const char* kNatAddress = "198.19.0.1";
  static constexpr const char* kCloudAddress = "198.19.0.2";
  static constexpr const char* kViewerAddress = "198.19.0.3";

  // The thread in one of the namespaces until the end of the scope.
  class Enter {
   public:
    Enter(const NatNetwork& net, Side side) : back_(open("/proc/thread-self/ns/net", O_RDONLY)) {
      int ns = open(("/run/netns/" + net.name(side)).c_str(), O_RDONLY | O_CLOEXEC);
      ok_ = ns >= 0 && back_ >= 0 && setns(ns, CLONE_NEWNET) == 0;
      if (ns >= 0) close(ns);
    }
    ~Enter() {
      if (back_ < 0) return;
      if (ok_ && setns(back_, CLONE_NEWNET) != 0) std::abort();
      close(back_);
    }
    Enter(const Enter&) = delete;
    Enter& operator=(const Enter&) = delete;
    bool ok() const { return ok_; }

   private:
    int back_;
    bool ok_ = false;
  };

  explicit NatNetwork(bool masquerade = true) {
    static std::atomic<int> next{0};
    prefix_ = "kqnat" + std::to_string(getpid()) + "-" + std::to_string(next++) + "-";
    if (geteuid() != 0) {
      whyNot_ = "network namespaces need root";
      return;
    }
    if (!has("ip") || !has("nft")) {
      whyNot_ = "the ip (iproute2) and nft (nftables) programs are needed";
      return;
    }
    removeLeftovers();
    const std::string s = name(kServer), n = name(kNat), p = name(kPublic);
    std::vector<std::string> steps = {
        "ip netns add " + s,
        "ip netns add " + n,
        "ip netns add " + p,
        // Replies from the second interface leave by the first.
        "ip netns exec " + n + " sysctl -qw net.ipv4.conf.all.rp_filter=0",
        "ip netns exec " + n + " sysctl -qw net.ipv4.conf.default.rp_filter=0",
        "ip netns exec " + n + " sysctl -qw net.ipv4.ip_forward=1",
        "ip link add a0 netns " + s + " type veth peer name a1 netns " + n,
        "ip link add c0 netns " + s + " type veth peer name c1 netns " + n,
        "ip link add b0 netns " + n + " type veth peer name b1 netns " + p,
        "ip -n " + s + " addr add 198.18.1.2/24 dev a0",
        "ip -n " + s + " addr add 198.18.2.2/24 dev c0",
        "ip -n " + n + " addr add 198.18.1.1/24 dev a1",
        "ip -n " + n + " addr add 198.18.2.1/24 dev c1",
        "ip -n " + n + " addr add 198.19.0.1/24 dev b0",
        "ip -n " + p + " addr add 198.19.0.2/24 dev b1",
        "ip -n " + p + " addr add 198.19.0.3/24 dev b1",
    };
    for (const char* up : {"a0", "c0", "lo"})
      steps.push_back("ip -n " + s + " link set " + up + " up");
    for (const char* up : {"a1", "c1", "b0", "lo"})
      steps.push_back("ip -n " + n + " link set " + up + " up");
    for (const char* up : {"b1", "lo"}) steps.push_back("ip -n " + p + " link set " + up + " up");
    steps.push_back("ip -n " + s + " route add default via 198.18.1.1");
    if (masquerade)
      steps.push_back(
          "printf 'table ip kqnat {\\n chain post {\\n  type nat hook postrouting "
          "priority 100;\\n  oifname \"b0\" masquerade\\n }\\n}\\n' | ip netns exec " +
          n + " nft -f -");
    else
      steps.push_back("ip -n " + p + " route add 198.18.0.0/16 via 198.19.0.1");
    for (const std::string& step : steps) {
      std::string out;
      if (!run(step, &out)) {
        whyNot_ = "\"" + step + "\" failed: " + out;
        return;
      }
    }
  }
  ~NatNetwork() {
    for (Side side : {kServer, kNat, kPublic}) run("ip netns del " + name(side) + " 2>/dev/null");
  }
  NatNetwork(const NatNetwork&) = delete;
  NatNetwork& operator=(const NatNetwork&) = delete;

  bool ok() const { return whyNot_.empty(); }
  const std::string& whyNot() const { return whyNot_; }
  std::string name(Side side) const {
    return prefix_ + (side == kServer ? "server" : side == kNat ? "nat" : "public");
  }

  // One more address (with its prefix length) on an interface of `side`;
  // an IPv6 one is usable at once.
  bool addAddress(Side side, const std::string& address, const char* dev) const {
    bool v6 = address.find(':') != std::string::npos;
    return run("ip -n " + name(side) + " addr add " + address + " dev " + dev +
               (v6 ? " nodad" : ""));
  }

  // From now on the nat namespace forwards no UDP either way.
  bool dropUdp() const { return dropUdpWhere(kNat, "forward", ""); }
  // From now on UDP that `hook` ("forward", "output", ...) of `side` sees and
  // that matches `match` (an nft expression such as "ip saddr 198.19.0.3",
  // or "" for all) is dropped; each call adds a table of its own, named in
  // `table` when given. Dropped on "output", a datagram's send fails with
  // EPERM.
  bool dropUdpWhere(Side side, const std::string& hook, const std::string& match,
                    std::string* table = nullptr) const {
    static std::atomic<int> tables{0};
    std::string made = "kqdrop" + std::to_string(tables++);
    if (table) *table = made;
    return run("printf 'table inet " + made + " {\\n chain kqchain {\\n  type filter hook " + hook +
               " priority 0;\\n  meta l4proto udp " + match +
               " drop\\n }\\n}\\n' | ip netns exec " + name(side) + " nft -f -");
  }
  // Removes a table dropUdpWhere made: that UDP passes again.
  bool removeDropTable(Side side, const std::string& table) const {
    return run("ip netns exec " + name(side) + " nft delete table inet " + table);
  }

 private:
  static bool has(const char* program) {
    return std::system(("command -v " + std::string(program) + " > /dev/null 2>&1").c_str()) == 0;
  }
  // The command's output (both streams) in `out`; true when it succeeded.
  static bool run(const std::string& command, std::string* out = nullptr) {
    FILE* p = popen(("(" + command + ") 2>&1").c_str(), "r");
    if (!p) return false;
    char buf[512];
    std::string text;
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
    if (out) *out = text;
    return pclose(p) == 0;
  }
  // Namespaces of ours whose process has ended.
  static void removeLeftovers() {
    std::string out;
    if (!run("ip netns list", &out)) return;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      std::string name = line.substr(0, line.find(' '));
      if (name.compare(0, 5, "kqnat") != 0) continue;
      pid_t pid = pid_t(std::atol(name.c_str() + 5));
      if (pid > 0 && kill(pid, 0) != 0 && errno == ESRCH) run("ip netns del " + name);
    }
  }

  std::string prefix_;
  std::string whyNot_;
};

}  // namespace hosted::test
