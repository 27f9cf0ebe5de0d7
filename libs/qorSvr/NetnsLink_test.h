// Test helper: a network namespace of the test's own, joined to the test's
// namespace by a veth pair with a chosen MTU on a private /30 of
// 10.213.0.0/16 (outside: .1 of the /30, inside: .2). Made with the `ip`
// program (iproute2) and needs root; where it cannot be made, ok() is false
// and whyNot() says why, for GTEST_SKIP.
//
// The names carry the test's pid: "kqtestnl-PID-N" for the namespace,
// "kqnlPID-N" for the outside device. The destructor deletes both; the
// constructor first deletes those of processes that have ended, so that a
// test killed halfway leaves nothing behind for long.
#pragma once

#include <string>
#include <vector>

#include "libs/qorSvr/RunProgram_test.h"

namespace qorSvr {

class NetnsLink {
 public:
  static constexpr const char* kNamespacePrefix = "kqtestnl-";
  static constexpr const char* kDevicePrefix = "kqnl";
  static constexpr const char* kInsideDevice = "kqnlin";

  // Throws plat::Exception for an MTU no link can have (below 68).
  explicit NetnsLink(int mtu = 1500);
  ~NetnsLink();
  NetnsLink(const NetnsLink&) = delete;
  NetnsLink& operator=(const NetnsLink&) = delete;

  bool ok() const { return whyNot_.empty(); }
  const std::string& whyNot() const { return whyNot_; }

  const std::string& name() const { return name_; }
  int mtu() const { return mtu_; }
  // The test's end of the link, in its own namespace.
  const std::string& outsideAddress() const { return outsideAddress_; }
  const std::string& outsideDevice() const { return outsideDevice_; }
  // The namespace's end (device kInsideDevice); the namespace's loopback is
  // up too.
  const std::string& insideAddress() const { return insideAddress_; }

  // Starts `program` (a full path) inside the namespace as `run`'s child,
  // through `ip netns exec`, which becomes the program: the pid returned
  // (run.pid()) is the program's own and `run` stops it. Throws
  // plat::Exception unless ok().
  pid_t start(RunProgram& run, const std::string& program,
              const std::vector<std::string>& args) const;

  // A socket (socket(2)'s family and type) made inside the namespace, for
  // the test's own thread to use; the caller closes it. Throws
  // plat::Exception, also unless ok().
  int socketInside(int family, int type) const;

  // Runs `ip -n NAME ARGS` (routes, addresses in the namespace): empty, or
  // what failed. Throws plat::Exception unless ok().
  std::string ipInside(const std::vector<std::string>& args) const;

  // The `ip` program's path; empty when there is none.
  static std::string ipProgram();

 private:
  // Runs `ip` with the arguments; the exit code, its standard error in
  // `err`.
  int ip(const std::vector<std::string>& args, std::string* out = nullptr,
         std::string* err = nullptr) const;
  void removeLeftovers() const;
  void checkMade() const;
  bool pickSubnet();

  std::string ip_;
  int mtu_;
  std::string name_;
  std::string outsideDevice_;
  std::string outsideAddress_;
  std::string insideAddress_;
  std::string whyNot_;
  bool namespaceMade_ = false;
  bool deviceMade_ = false;
};

}  // namespace qorSvr
