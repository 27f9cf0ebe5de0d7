// The fake cloud's data relay (test/fakecloud/relay.py) as a process of the
// test: started on a free loopback port with the sessions given, read back
// through its event log, stopped by its pid.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "kqcore/base/os/FirstLineChild_test.h"
#include "libs/hosted/Bed.h"

namespace hosted::test {

class FakeRelay {
 public:
  // `sessionsJson`: the JSON object of the relay's "sessions"; `moreJson`
  // further members of its configuration (", \"host\": ..." and so on).
  explicit FakeRelay(const std::string& sessionsJson, const std::string& moreJson = "") {
    char dir[] = "/tmp/relay-test-XXXXXX";
    if (!mkdtemp(dir)) return;
    dir_ = dir;
    std::ofstream config(dir_ + "/relay.json");
    config << "{\"log\": \"" << logPath() << "\", \"sessions\": " << sessionsJson << moreJson
           << "}\n";
    config.close();
    if (config.good()) start();
  }
  ~FakeRelay() {
    stop();
    if (dir_.empty()) return;
    unlink(logPath().c_str());
    unlink((dir_ + "/relay.json").c_str());
    rmdir(dir_.c_str());
  }
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }

  // The event lines so far ("accept 1", "answer 1 ok", ...).
  std::vector<std::string> log() const {
    std::vector<std::string> lines;
    std::ifstream in(logPath());
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  int count(const std::string& line) const {
    int n = 0;
    for (const std::string& l : log())
      if (l == line) n++;
    return n;
  }

 private:
  std::string logPath() const { return dir_ + "/events.log"; }

  void start() {
    std::string script = HOSTED_TEST_DIR "/fakecloud/relay.py";
    std::string config = dir_ + "/relay.json";
    std::string line = os::test::startReadingFirstLine({"python3", script, config}, &pid_);
    if (line.rfind("listening ", 0) == 0) port_ = std::stoi(line.substr(10));
    if (port_ <= 0) stop();
  }
  void stop() { os::test::stopChild(pid_); }

  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// A relay channel as the Rendezvous service hands it over: the relay's
// address bytes and port, the shared secret and the session id.
inline BedPtr relayChannel(const plat::MBuf<unsigned char>& address, int port,
                           const std::string& session, const std::string& secret,
                           bool withPort = true) {
  auto* map = new BedMap;
  BedPtr channel(map);
  map->set("any/ip-address", BedPtr(new BedOpaque(address.data(), address.length())));
  if (withPort) map->setInt("any/port", port);
  map->set("rly/shared-secret", BedPtr(new BedOpaque(secret.data(), int(secret.size()))));
  map->set("rly/session-id", BedPtr(new BedOpaque(session.data(), int(session.size()))));
  return channel;
}

}  // namespace hosted::test
