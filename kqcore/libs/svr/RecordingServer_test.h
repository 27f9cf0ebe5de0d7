// A server that records what the desktop link gives it, and a loop runner,
// for the tests that drive the link against an agent program.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/os/AppLoop.h"
#include "kqcore/base/plat/Time.h"
#include "kqcore/base/rfb/UpdateTracker.h"
#include "kqcore/libs/svr/SServer.h"

namespace svr::test {

struct Update {
  rfb::Region copied;
  rfb::Point delta;
  rfb::Region changed;
};

class RecordingServer : public SServer {
 public:
  void setPixelBuffer(rfb::PixelBuffer* p) override {
    pb = p;
    pbCalls++;
  }
  void setColourMapEntries(uint32_t, uint32_t) override {}
  void serverCutText(uint32_t length, const char* text) override {
    cutTexts.emplace_back(text, length);
  }
  void bell() override {}
  bool clientsWantUpdates() override { return true; }
  void closeAllClients(const plat::Exception&) override {}
  void closeAllClients(const rfb::ConnClose&) override {}
  void addUpdate(const rfb::UpdateInfo& u) override {
    updates.push_back({u.copied, u.copyDelta, u.changed});
  }
  void updatesSynced(uint32_t id) override { synced.push_back(id); }
  void setCursor(rfb::Cursor* c) override { cursors += c != nullptr; }
  void setCursorPos(const rfb::Point&) override {}
  void setName(const char*) override {}
  void localInputDetected() override {}
  void addClient(io::Io*) override {}

  rfb::PixelBuffer* pb = nullptr;
  int pbCalls = 0;
  int cursors = 0;
  std::vector<Update> updates;
  std::vector<uint32_t> synced;
  std::vector<std::string> cutTexts;
};

// Runs the application loop until `done` (generous limit for a loaded
// machine).
inline bool runUntil(const std::function<bool()>& done, int limitMs = 30000) {
  plat::Time end = plat::getMonoTime() + plat::Time(limitMs) * 10000;
  while (!done()) {
    if (plat::getMonoTime() > end) return false;
    os::AppLoopImpl::processManager().processEvents(50);
  }
  return true;
}

}  // namespace svr::test
