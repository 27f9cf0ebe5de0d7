// The namespace helper itself; its own tests are in NetnsLink_test.cpp, so that
// other test programs can link the helper without running them.
#include "libs/qorSvr/NetnsLink_test.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "kqcore/base/plat/Exception.h"

namespace qorSvr {

namespace netnslink {

// /30 blocks in 10.213.0.0/16.
constexpr int kBlocks = 16384;

// Shared by the links of one process: the constructor draws its number here, so two links alive
// together differ in name, and pickSubnet() adds the next value to its starting block.
std::atomic<int> nextLink{0};

// The host number is 1 or 2, as 0 and 3 are the network and broadcast addresses of a /30. Block
// 300, host 1 gives n = 1201, so 10.213.4.177.
std::string blockAddress(int block, int host) {
  int n = block * 4 + host;
  return "10.213." + std::to_string(n / 256) + "." + std::to_string(n % 256);
}

// The pid in "PREFIXpid-..." ; 0 when the name is not one of ours.
pid_t ownerOf(const std::string& name, const std::string& prefix) {
  if (name.compare(0, prefix.size(), prefix) != 0) return 0;
  // With no dash, `end` is npos and substr() simply takes the rest of the name; the test below
  // then rejects it. "kqtestnl-812-0" gives 812, while the device "kqnlin" has no dash and gives
  // 0.
  size_t end = name.find('-', prefix.size());
  std::string digits = name.substr(prefix.size(), end - prefix.size());
  if (digits.empty() || digits.size() > 9 || end == std::string::npos ||
      digits.find_first_not_of("0123456789") != std::string::npos)
    return 0;
  // At most nine digits get here, so stol() cannot throw and the value fits a 32-bit pid_t.
  return pid_t(std::stol(digits));
}

// What a failed run of `ip` with `args` says.
std::string failure(const std::vector<std::string>& args, int rc, const std::string& err) {
  std::string command;
  for (const std::string& a : args) command += " " + a;
  return "\"ip" + command + "\" failed (" + std::to_string(rc) + "): " + err;
}

// Signal 0 only probes. The test for a positive pid matters because kill(0, ...) addresses the
// caller's own process group, and ownerOf() returns 0 for foreign names. A process that exists but
// may not be signalled fails with EPERM and so counts as running.
bool ended(pid_t pid) {
  return pid > 0 && kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace netnslink

std::string NetnsLink::ipProgram() {
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (access(path, X_OK) == 0) return path;
  return "";
}

// Both output pointers may be null. They are filled whatever the exit code, so a caller can build
// its failure text from `err`.
int NetnsLink::ip(const std::vector<std::string>& args, std::string* out, std::string* err) const {
  RunProgram run;
  run.start(ip_, args);
  int rc = run.wait(60);
  if (out) *out = run.out();
  if (err) *err = run.err();
  return rc;
}

// Throws only for the MTU. Any other obstacle sets whyNot_ and returns, so the object is complete,
// its destructor runs, and ok() is false.
NetnsLink::NetnsLink(int mtu) : ip_(ipProgram()), mtu_(mtu) {
  if (mtu < 68 || mtu > 65535) throw plat::Exception(0, "no link has an MTU of %d", mtu);
  // In process 812 the first link is "kqtestnl-812-0" with device "kqnl812-0". Linux allows 15
  // characters for a device name: the prefix, a seven-digit pid and the dash leave three for the
  // counter.
  const std::string n = std::to_string(getpid()) + "-" + std::to_string(netnslink::nextLink++);
  name_ = kNamespacePrefix + n;
  outsideDevice_ = kDevicePrefix + n;
  if (ip_.empty()) {
    whyNot_ = "no ip program (iproute2) here";
    return;
  }
  if (geteuid() != 0) {
    whyNot_ = "network namespaces need root";
    return;
  }
  // Comes before the subnet is picked, so that blocks held by leftover devices can be free again.
  removeLeftovers();
  if (!pickSubnet()) {
    whyNot_ = "no free /30 in 10.213.0.0/16";
    return;
  }
  const std::string m = std::to_string(mtu);
  const std::vector<std::vector<std::string>> steps = {
      {"netns", "add", name_},
      {"link", "add", outsideDevice_, "mtu", m, "type", "veth", "peer", "name", kInsideDevice,
       "mtu", m, "netns", name_},
      {"addr", "add", outsideAddress_ + "/30", "dev", outsideDevice_},
      {"link", "set", outsideDevice_, "up"},
      {"-n", name_, "addr", "add", insideAddress_ + "/30", "dev", kInsideDevice},
      {"-n", name_, "link", "set", kInsideDevice, "up"},
      {"-n", name_, "link", "set", "lo", "up"},
  };
  // The order matters: the namespace has to exist before the peer is put into it, and the devices
  // before they get addresses. The first failure ends the setup.
  for (const auto& step : steps) {
    std::string err;
    int rc = ip(step, nullptr, &err);
    // The flags record what really exists, so after a later step fails the destructor still
    // deletes the earlier pieces and does not touch what was never made.
    if (step[0] == "netns") namespaceMade_ = rc == 0;
    if (step[0] == "link" && step[1] == "add") deviceMade_ = rc == 0;
    if (rc != 0) {
      whyNot_ = netnslink::failure(step, rc, err);
      return;
    }
  }
}

NetnsLink::~NetnsLink() {
  // The pair goes with either end; the namespace goes once nothing runs in
  // it any more.
  if (deviceMade_) ip({"link", "del", outsideDevice_});
  if (namespaceMade_) ip({"netns", "del", name_});
}

// Best effort: a listing that fails is skipped and the exit codes of the deletions are ignored.
// Names whose pid belongs to a running process stay, this process's own included.
void NetnsLink::removeLeftovers() const {
  std::string out;
  if (ip({"netns", "list"}, &out) == 0) {
    std::istringstream lines(out);
    for (std::string name; lines >> name;) {
      // Lines are "NAME" or "NAME (id: N)".
      if (netnslink::ended(netnslink::ownerOf(name, kNamespacePrefix))) ip({"netns", "del", name});
      lines.ignore(4096, '\n');
    }
  }
  if (ip({"-o", "link", "show"}, &out) == 0) {
    std::istringstream lines(out);
    // "N: NAME@PEER: <FLAGS> ..." one a line.
    for (std::string line; std::getline(lines, line);) {
      size_t start = line.find(": ");
      if (start == std::string::npos) continue;
      // In "7: kqnl812-0@if2: <...>" `start` is 1, the name begins at 3 and the '@' is at 12,
      // which leaves 9 characters: "kqnl812-0".
      std::string name = line.substr(start + 2, line.find_first_of("@:", start + 2) - start - 2);
      if (netnslink::ended(netnslink::ownerOf(name, kDevicePrefix))) ip({"link", "del", name});
    }
  }
}

// False means either that the addresses could not be listed or that no block is free. On success
// both address members are set.
bool NetnsLink::pickSubnet() {
  std::string out;
  if (ip({"-o", "-4", "addr", "show"}, &out) != 0) return false;
  std::set<int> taken;
  std::istringstream words(out);
  for (std::string w; words >> w;) {
    unsigned a, b, c, d;
    if (sscanf(w.c_str(), "%u.%u.%u.%u/", &a, &b, &c, &d) == 4 && a == 10 && b == 213 && c < 256 &&
        d < 256)
      taken.insert(int((c * 256 + d) / 4));
  }
  // Parallel tests start from different blocks.
  const int first =
      int((unsigned(getpid()) * 8 + unsigned(netnslink::nextLink)) % netnslink::kBlocks);
  // Wraps around, so each block is tried once wherever the search starts. Pid 1000 with the
  // counter at 1 starts at block 8001, and the next pid eight blocks further on.
  for (int i = 0; i < netnslink::kBlocks; i++) {
    int block = (first + i) % netnslink::kBlocks;
    if (taken.count(block)) continue;
    outsideAddress_ = netnslink::blockAddress(block, 1);
    insideAddress_ = netnslink::blockAddress(block, 2);
    return true;
  }
  return false;
}

void NetnsLink::checkMade() const {
  if (!ok()) throw plat::Exception(0, "no network namespace: %s", whyNot_.c_str());
}

pid_t NetnsLink::start(RunProgram& run, const std::string& program,
                       const std::vector<std::string>& args) const {
  checkMade();
  std::vector<std::string> all = {"netns", "exec", name_, program};
  all.insert(all.end(), args.begin(), args.end());
  run.start(ip_, all);
  return run.pid();
}

// A command that fails comes back as text, not as an exception; checkMade() throws when there is
// no namespace to run it in.
std::string NetnsLink::ipInside(const std::vector<std::string>& args) const {
  checkMade();
  std::vector<std::string> all = {"-n", name_};
  all.insert(all.end(), args.begin(), args.end());
  std::string err;
  int rc = ip(all, nullptr, &err);
  return rc == 0 ? "" : netnslink::failure(all, rc, err);
}

int NetnsLink::socketInside(int family, int type) const {
  checkMade();
  // Only the calling thread changes namespace, so a short thread of its
  // own makes the socket, which stays in the namespace it was made in.
  int fd = -1, err = 0;
  const char* failed = nullptr;
  std::thread maker([&] {
    int ns = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
      // errno belongs to the thread, so it has to be copied here; the calling thread would not see
      // it after the join.
      err = errno;
      failed = "entering the namespace";
    } else if ((fd = ::socket(family, type | SOCK_CLOEXEC, 0)) < 0) {
      err = errno;
      failed = "socket";
    }
    if (ns >= 0) ::close(ns);
  });
  maker.join();
  // Thrown after the join and in the calling thread: an exception leaving the thread's function
  // would end the whole program.
  if (failed) throw plat::SystemExceptionFmt("%s %s", err, failed, name_.c_str());
  return fd;
}

}  // namespace qorSvr
