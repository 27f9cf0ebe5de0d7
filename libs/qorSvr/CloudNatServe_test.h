// The server program behind a masquerading NAT of network namespaces,
// joined to the fake cloud: the fake (with its STUN/TURN server and data
// relay) and the viewer sit on the public side, each with an address of its
// own; the caller's thread stays in the public namespace. The desktop shows
// a terminal in its corner. For the end-to-end tests and the benchmarks.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kqcore/base/os/FirstLineChild_test.h"
#include "libs/hosted/native/NatNetns_test.h"
#include "libs/qorSvr/CloudServeSupport_test.h"

namespace qorSvr::cloudtest {

class CloudNatServe {
 public:
  using NatNetwork = hosted::test::NatNetwork;

  CloudNatServe() = default;
  ~CloudNatServe() { stopAll(); }
  CloudNatServe(const CloudNatServe&) = delete;
  CloudNatServe& operator=(const CloudNatServe&) = delete;

  // Everything up, the server started with `serverArgs` after its own and
  // joined; "" when it all runs, else why not, with `cannotRun` set where
  // the machine cannot make the namespaces or run the fake.
  std::string startAll(const std::vector<std::string>& serverArgs = {}) {
    nat.emplace(true);
    if (!nat->ok()) return cannot("network namespaces: " + nat->whyNot());
    // The fake's control socket is the public side's loopback.
    inPublic = std::make_unique<NatNetwork::Enter>(*nat, NatNetwork::kPublic);
    if (!inPublic->ok()) return "cannot enter the public namespace";
    net.cloudHost = net.turnHost = NatNetwork::kCloudAddress;
    net.viewerBind = NatNetwork::kViewerAddress;
    net.serverSide = [this](const std::function<void()>& start) { inServerSide(start); };
    cloud = std::make_unique<CloudFake>(net);
    if (!cloud->ok()) return cannot(cloud->error());
    if (!cloud->reset()) return "fake reset: " + cloud->fake().error();
    // The server reaches the fake's HTTPS node, whose certificate names
    // 127.0.0.1, through a forwarder on its own loopback.
    std::string port = std::to_string(cloud->fake().port(0)), line;
    inServerSide([&] {
      line = os::test::startReadingFirstLine(
          {"python3", HOSTED_TEST_DIR "/fakecloud/forward.py", "127.0.0.1", port, net.cloudHost},
          &forwarder);
    });
    if (line != "listening " + port) return "forwarder: " + line;
    copy = std::make_unique<CloudServerCopy>(cloud->fake());
    if (!copy->ok()) return "the server copy could not be made";
    serve = std::make_unique<CloudServe>(*cloud, *copy, net);
    if (!serve->start(serverArgs) || !serve->join()) return "the server did not listen";
    // Something to see: a terminal's white background in the corner.
    term.env = {{"DISPLAY", serve->x.name()}};
    term.start("/usr/bin/xterm", {"-geometry", "30x4+0+0", "-e", "sh", "-c", "sleep 600"});
    for (auto end = Clock::now() + std::chrono::seconds(60); Clock::now() < end; sleepMs(100)) {
      std::optional<Capture> c = captureScreen(serve->x.name());
      if (c && c->at(4, 4) == 0xFFFFFF) break;
    }
    return "";
  }
  void stopAll() {
    serve.reset();
    if (term.pid() > 0) term.signal(SIGTERM);
    copy.reset();
    os::test::stopChild(forwarder);
    forwarder = -1;
    cloud.reset();
    inPublic.reset();
  }

  // Runs `start` with the calling thread in the server's namespace (what
  // it starts stays there).
  void inServerSide(const std::function<void()>& start) {
    NatNetwork::Enter inServer(*nat, NatNetwork::kServer);
    if (!inServer.ok()) {
      ADD_FAILURE() << "cannot enter the server's namespace";
      return;
    }
    start();
  }

  bool cannotRun = false;
  std::optional<NatNetwork> nat;
  std::unique_ptr<NatNetwork::Enter> inPublic;
  CloudNet net;
  std::unique_ptr<CloudFake> cloud;
  pid_t forwarder = -1;
  std::unique_ptr<CloudServerCopy> copy;
  std::unique_ptr<CloudServe> serve;
  RunProgram term;

 private:
  std::string cannot(const std::string& why) {
    cannotRun = true;
    return why;
  }
};

}  // namespace qorSvr::cloudtest
