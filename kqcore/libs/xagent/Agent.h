// The desktop agent: owns the X connection and the "Agent" channel to the
// server. It captures the root window, or the monitor the server asked for
// (MonitorCapture), into shared memory (XFrameBuffer), tracks what
// changed (DAMAGE, or polling in tiles), answers each "fbUpdateRequest"
// with at most one "fbUpdate" and each "fbSync" with what changed until
// then and "fbSynced", injects the server's input (XInjector), and
// reports the cursor, the bell, the clipboard (XSelection) and input that
// came from elsewhere ("localInput").
//
// Everything runs on the thread of the current io::FdManager; the X
// connection is one more descriptor of that loop, so an idle desktop wakes
// nothing.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kqcore/base/io/FdHandler.h"
#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/plat/ConfigParameter.h"
#include "kqcore/base/plat/Timer.h"
#include "kqcore/base/rdr/ByteReader.h"
#include "kqcore/base/rfb/Region.h"
#include "kqcore/libs/xagent/MonitorCapture.h"
#include "kqcore/libs/xagent/MoveTracker.h"
#include "kqcore/libs/xagent/XFrameBuffer.h"
#include "kqcore/libs/xagent/XInjector.h"
#include "kqcore/libs/xagent/XSelection.h"

namespace xagent {

class Agent : private io::MsgIpc::Callback,
              private io::MsgIpc::Reader,
              private io::FdHandler,
              private plat::Timer::Callback,
              private plat::ParameterChangedCallback,
              private XSelection::Callback {
 public:
  static constexpr uint32_t kVersion = 0x7cca9ecb;
  // Clipboard texts are cut to the server's default MaxCutText.
  static constexpr size_t kMaxCutText = 262144;
  // Edge of the tiles compared when polling.
  static constexpr int kPollTile = 32;

  // Takes the transport; the display stays the caller's and must outlive
  // the agent. `mode` is the server's mode name ("user", "service",
  // "virtual"). Sends "init" and the first framebuffer at once.
  Agent(Display* dpy, io::Io* transport, const char* mode);
  ~Agent() override;

  // The channel closed: the program should end.
  bool finished() const { return finished_; }
  // The X connection broke: "desktopFailure" is sent and the agent forgets
  // the display (called from the X I/O error handler).
  void displayLost();

 private:
  // The channel.
  void ipcClosed(io::MsgIpc* ipc) override;
  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc* ipc) override;
  void readSetParams(rdr::InStream& in);
  // False while the text is still arriving.
  bool readClientCutText(rdr::InStream& in);
  // The X connection.
  void readable() override;
  void handleQueuedEvents();
  void handleEvent(XEvent& ev);
  void handleXiEvent(XEvent& ev);
  // Xlib may have queued events during a round trip: have them handled.
  void afterX();

  bool handleTimeout(plat::Timer* timer) override;
  void parameterChanged(plat::ConfigParameter* p, int priority) override;
  void selectionChanged(const std::string& text) override;

  void start();
  void stop();
  void applyCaptureMethod();
  // Makes the `RandR` geometries modes of the display, then
  // "displayModesUpdated".
  void applyRandrModes();
  void setupXi();
  void newFrameBuffer();
  void sendPixelBuffer();
  void addChange(const rfb::Region& r);
  void scheduleUpdate();
  // Spends the batch delay grabbing what has changed so far.
  void grabAhead();
  void forgetGrabbedAhead();
  void sendUpdate();
  // Everything drawn until now in an update at once, then "fbSynced".
  void syncUpdates(uint32_t id);
  void poll();
  void sendCursor();
  // Without cursor events the shape and position are polled.
  bool cursorEventsMissing() const;
  void startCursorPolling();
  void checkCursorPos();
  void noteLocalInput(int sourceId);
  void sendDesktopUid(uint32_t uid);
  // Re-reads the screen and its monitors, captures anew when the captured
  // area moved, and sends "monitorsUpdated" when it differs from the last
  // (or always).
  void sendMonitors(bool always, bool reread = true);
  void selectMonitor(const std::string& id);
  rdr::FramedOutStream& msg(const char* name) { return channel_.writeMsg(name); }

  Display* dpy_;
  Window root_;
  std::string mode_;
  io::MsgIpc channel_;
  std::unique_ptr<XFrameBuffer> fb_;
  std::unique_ptr<XInjector> injector_;
  std::unique_ptr<XSelection> selection_;
  std::unique_ptr<MoveTracker> moves_;

  // A clipboard text larger than the channel's buffer comes in pieces.
  rdr::ByteReader cutReader_;
  bool cutActive_ = false;
  uint32_t cutKeep_ = 0;

  bool finished_ = false;
  bool started_ = false;
  bool requested_ = false;
  rfb::Region changed_;
  // What grabAhead took since the last update and nothing has changed
  // since; whether it took anything.
  rfb::Region grabbed_;
  bool grabbedAhead_ = false;
  int64_t lastUpdateMs_ = -1000000;
  plat::Timer updateTimer_;
  plat::Timer pollTimer_;
  plat::Timer cursorTimer_;

  // Extensions.
  int damageEvent_ = -1, damageError_ = 0;
  Damage damage_ = 0;
  bool polling_ = false;
  int xfixesEvent_ = -1;
  int xkbEvent_ = -1;
  int xiOpcode_ = -1;
  int randrEvent_ = -1;
  bool randrMonitors_ = false;
  // RandR can change the display's size.
  bool displayModes_ = false;
  std::set<int> xtestDevices_;
  int64_t lastInjectMs_ = -1000000;
  int64_t lastLocalInputMs_ = -1000000;
  rfb::Point cursorPos_{-1, -1};
  bool cursorMoved_ = false;
  std::vector<uint8_t> shadow_;
  MonitorCapture capture_;
  std::vector<uint8_t> monitors_;
};

}  // namespace xagent
