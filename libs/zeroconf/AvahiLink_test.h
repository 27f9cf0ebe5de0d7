// Test fixture of the registrations against real daemons: the test moves
// into a network and mount namespace of its own and runs a private system
// bus (dbus-daemon) and avahi-daemon there; a veth pair leads to a second
// namespace with a bus and daemon of the same kind, where avahi-browse
// checks what the network sees. Everything is stopped by pid. Where the
// namespaces or the programs are missing, ok() is false and whyNot() says
// why, for GTEST_SKIP.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "libs/qorSvr/NetnsLink_test.h"
#include "libs/qorSvr/RunProgram_test.h"

namespace zeroconf::test {

// One private bus and one daemon; `link` null: the test's own namespace.
class AvahiSite {
 public:
  AvahiSite(const std::string& host, const std::string& device, const qorSvr::NetnsLink* link);
  ~AvahiSite();

  // Empty when both run.
  std::string startBus();
  std::string startDaemon();
  // Until the daemon has gone.
  void stopDaemon();
  bool daemonRunning() const { return daemon_ && daemon_->pid() > 0; }

  const std::string& busAddress() const { return busAddress_; }
  // avahi-browse -rpt of the type at this site: its resolved lines
  // ("=;...").
  std::vector<std::string> browse(const std::string& type) const;

 private:
  void run(qorSvr::RunProgram& run, const std::string& program,
           const std::vector<std::string>& args) const;

  std::string host_;
  std::string device_;
  const qorSvr::NetnsLink* link_;
  qorSvr::RunProgram files_;
  std::string busAddress_;
  std::unique_ptr<qorSvr::RunProgram> bus_;
  std::unique_ptr<qorSvr::RunProgram> daemon_;
};

class AvahiLink {
 public:
  // Moves the calling process into new namespaces first; once per process.
  AvahiLink();
  ~AvahiLink();

  bool ok() const { return whyNot_.empty(); }
  const std::string& whyNot() const { return whyNot_; }

  // The site of the test's own process, whose bus it uses.
  AvahiSite& local() { return *local_; }
  // The far end of the link.
  AvahiSite& remote() { return *remote_; }

  // Until a resolved line of remote's browse of `type` holds `needle`, or a
  // minute.
  bool waitSeen(const std::string& type, const std::string& needle);
  // The lines of the last browse that did not match.
  const std::string& lastSeen() const { return lastSeen_; }

 private:
  std::string whyNot_;
  std::string lastSeen_;
  std::unique_ptr<qorSvr::NetnsLink> link_;
  std::unique_ptr<AvahiSite> local_;
  std::unique_ptr<AvahiSite> remote_;
};

}  // namespace zeroconf::test
