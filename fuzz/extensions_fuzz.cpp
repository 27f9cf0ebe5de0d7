// Extension messages on a server with every extension attached: a 4.1
// viewer reaches the normal state, then the input is a list of messages,
// each a selector byte, a u16 length and a payload. Selectors 0 to 5 send
// the payload as an ExtensionMsg of EncoderConfig, MonitorSelect,
// UserAgent, RelPtr, MultiSurface or DynamicResolution; 6 enables the
// extension named by the payload; anything else sends the payload as a
// whole message of its own (SetEncodings reaches EncodingList). The first
// byte's bit 0 allows dynamic resolution; the agent has told the server of
// two monitors.
#include <string>

#include "fuzz/FuzzConn.h"
#include "fuzz/FuzzIpc.h"
#include "fuzz/FuzzServer.h"
#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/libs/svr/MonitorInfo.h"
#include "kqcore/libs/svr/MultiSurfaceExtension.h"
#include "kqcore/libs/svr/SMonitorSelect.h"
#include "libs/smisc/SDynamicResolutionExt.h"

namespace {

const char* const kNames[] = {"EncoderConfig", "MonitorSelect", "UserAgent",
                              "RelPtr",        "MultiSurface",  "DynamicResolution"};

struct Resizes : smisc::SDynamicResolutionExt::Callback {
  void dynamicResolutionChanged(int, int) override {}
};

// The server with the extensions the server program attaches, and the
// agent's end of the monitor channel.
struct Attached {
  explicit Attached(io::FdSelectManager& mgr)
      : base(mgr), dynamic(&resizes), agent("Agent"), serverSide(&none, "Agent") {
    serverSide.ioAccept(new io::FdIo(agent.near(), true, false));
    monitors = std::make_unique<svr::SMonitorSelect>(&serverSide, base.server.get());
    base.server->setExtension(&multiSurface, true);
    base.server->setExtension(&dynamic, true);
    rdr::FramedOutStream& os = agent.peer.writeMsg("monitorsUpdated");
    os.writeU8(2);
    for (int i = 0; i < 2; i++) {
      rfbext::MonitorInfo m;
      m.id = plat::String(i ? "DP-2" : "DP-1");
      m.name = plat::String(i ? "right" : "left");
      m.rect = plat::Rect{i * 32, 0, i * 32 + 32, 32};
      m.flag1 = i == 0;
      rfbext::writeMonitorInfo(os, m);
    }
    os.writeString8("");
    os.writeString8("");
    os.endMsg(true);
    for (int i = 0; i < 3; i++) mgr.processEvents(0);
  }
  ~Attached() {
    base.server->setExtension(&dynamic, false);
    base.server->setExtension(&multiSurface, false);
    monitors.reset();
  }

  fuzz::Server base;
  Resizes resizes;
  smisc::SDynamicResolutionExt dynamic;
  rfbext::MultiSurfaceExtension multiSurface;
  fuzz::QuietChannel none;
  fuzz::ChannelPeer agent;
  io::MsgIpc serverSide;
  std::unique_ptr<svr::SMonitorSelect> monitors;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static io::FdSelectManager* mgr = new io::FdSelectManager;
  if (size == 0) return 0;
  smisc::SDynamicResolutionExt::allowParam().setParam(data[0] & 1 ? "1" : "0", 10);
  std::string bytes = fuzz::v41Start();
  for (size_t i = 1; i + 3 <= size;) {
    int sel = data[i];
    size_t len = std::min<size_t>(size_t(data[i + 1]) << 8 | data[i + 2], size - i - 3);
    std::string payload(reinterpret_cast<const char*>(data + i + 3), len);
    i += 3 + len;
    std::string body;
    if (sel < 6) {
      body = std::string("\x00\x12", 2) + char(std::strlen(kNames[sel])) + kNames[sel] + payload;
    } else if (sel == 6) {
      body = std::string("\x00\x11", 2) + char(payload.size()) + payload + '\x01';
    } else {
      body = payload;
    }
    bytes += fuzz::v4Message(body);
  }
  {
    Attached setup(*mgr);
    fuzz::Pair pair;
    setup.base.server->addClient(new io::FdIo(pair.near(), true, false));
    pair.feed(*mgr, bytes);
  }
  fuzz::settle(*mgr);
  return 0;
}
