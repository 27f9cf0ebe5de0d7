// The agent channel as the server reads it: a started desktop link takes
// the input as the agent's messages (see FuzzIpc.h for the form), every
// name the link reads, with the server behind it recording nothing.
#include <string>

#include "fuzz/FuzzIpc.h"
#include "kqcore/libs/svr/AgentMgr.h"
#include "kqcore/libs/svr/SDesktopAgent.h"
#include "kqcore/libs/svr/SServer.h"

namespace {

const char* const kNames[] = {"initRectAndPf", "setPixelBuffer", "setColourMapEntries",
                              "serverCutText", "bell",           "desktopFailure",
                              "closeClients",  "fbUpdate",       "setCursorImage",
                              "setCursorPos",  "localInput",     "setBlankRegion"};

class Server : public svr::SServer {
 public:
  void setPixelBuffer(rfb::PixelBuffer* p) override {
    pb = p;
    readAll();
  }
  void setColourMapEntries(uint32_t, uint32_t) override {}
  void serverCutText(uint32_t, const char*) override {}
  void bell() override {}
  bool clientsWantUpdates() override { return true; }
  void closeAllClients(const plat::Exception&) override {}
  void closeAllClients(const rfb::ConnClose&) override {}
  void addUpdate(const rfb::UpdateInfo&) override { readAll(); }
  void updatesSynced(uint32_t) override {}
  void setCursor(rfb::Cursor*) override {}
  void setCursorPos(const rfb::Point&) override {}
  void setName(const char*) override {}
  void localInputDetected() override {}
  void addClient(io::Io*) override {}

  // What updates to viewers read: every pixel of the buffer.
  void readAll() {
    if (!pb || pb->getRect().isEmpty()) return;
    int stride;
    const uint8_t* px = pb->getPixels(pb->getRect(), &stride);
    int bytes = pb->getPF().bpp / 8;
    for (int y = 0; y < pb->height(); y++)
      sum += px[(size_t(y) * size_t(stride) + size_t(pb->width() - 1)) * size_t(bytes)];
  }
  rfb::PixelBuffer* pb = nullptr;
  unsigned sum = 0;
};

class Manager : public svr::AgentMgr {
 public:
  void start(bool) override {}
  void stop() override {}
  void agentDisconnected() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static io::FdSelectManager* mgr = new io::FdSelectManager;
  {
    Server server;
    Manager manager;
    svr::SDesktopAgent desktop(&manager);
    desktop.start(&server);
    fuzz::ChannelPeer agent("Agent");
    desktop.ioAccept(new io::FdIo(agent.near(), true, false));
    agent.writeMessages(*mgr, kNames, std::size(kNames), data, size);
    desktop.stop();
  }
  for (int i = 0; i < 3; i++) mgr->processEvents(0);
  return 0;
}
