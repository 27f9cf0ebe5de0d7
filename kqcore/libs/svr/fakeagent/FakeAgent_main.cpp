// A stand-in desktop agent for the tests of the agent link and managers. It
// speaks the "Agent" channel on descriptor 0 and serves a pattern that moves
// 8 pixels right on every "fbUpdateRequest" (a copy of the old columns plus
// the new strip) from POSIX shared memory, and answers "fbSync" at once
// (nothing changes but on request). Its first argument picks how it
// behaves:
//   ok          as a real agent
//   badrect     a framebuffer rectangle outside the 16-bit range
//   negrect     a rectangle of negative width
//   minrect     a framebuffer rectangle from the lowest 32-bit number
//   badpf       an invalid pixel format
//   stride      a stride below the width
//   smallshm    shared memory smaller than stride x height
//   bigcursor   a 300 x 300 cursor
//   cursorlen   cursor data of the wrong length
//   bigcut      clipboard text longer than MaxCutText
//   wrongmagic  "init" with another version
//   noinit      never sends "init", ignores SIGTERM
//   hang        ignores SIGTERM and its channel closing
//   crash       writes garbage, then aborts
//   monitors    as ok, with two monitors "A" (left half, current) and "B"
//               (right half); "setMonitor" of a known id makes it current
//   fardelta    as ok, but each copy comes from 2^31 pixels away
//   badmonitors monitor lists with a reversed rectangle, a rectangle past
//               the 16-bit range and an id with a zero byte, then a good
//               list of one monitor "Solo"
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/plat/SharedMem.h"
#include "kqcore/base/rdr/FramedOutStream.h"
#include "kqcore/base/rfb/PixelFormat.h"
#include "kqcore/base/rfb/Region.h"
#include "kqcore/base/rfb/SharedMemHandle.h"

namespace {

constexpr int kW = 64, kH = 48, kStep = 8;
constexpr uint32_t kVersion = 0x7cca9ecb;

void writeRect(rdr::OutStream& os, int x1, int y1, int x2, int y2) {
  os.writeS32(x1);
  os.writeS32(y1);
  os.writeS32(x2);
  os.writeS32(y2);
}

class Agent : public io::MsgIpc::Callback, public io::MsgIpc::Reader {
 public:
  explicit Agent(std::string mode) : mode_(std::move(mode)), ipc_(this, "Agent") {
    for (const char* n :
         {"start", "stop", "fbUpdateRequest", "setParams", "keyEvent", "pointerEvent",
          "clientCutText", "SetXServerOwner", "setLogLevel", "setMonitor", "fbSync"})
      ipc_.addReader(n, this);
  }

  void run() {
    ipc_.ioAccept(new io::FdIo(0, false, false));
    if (mode_ != "noinit") {
      rdr::FramedOutStream& os = ipc_.writeMsg("init");
      os.writeU32(mode_ == "wrongmagic" ? 0x12345678u : kVersion);
      os.endMsg(true);
    }
    if (mode_ == "noinit" || mode_ == "hang") signal(SIGTERM, SIG_IGN);
    if (mode_ != "noinit" && mode_ != "wrongmagic") sendGeometry();
    sendMonitorLists();
    while (!done_ || mode_ == "hang" || mode_ == "noinit") mgr_.processEvents(1000);
  }

  void ipcClosed(io::MsgIpc*) override { done_ = true; }

  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc*) override {
    if (!std::strcmp(name, "fbUpdateRequest")) sendUpdate();
    if (!std::strcmp(name, "fbSync")) {
      uint32_t id = in.readU32();
      rdr::FramedOutStream& os = ipc_.writeMsg("fbSynced");
      os.writeU32(id);
      os.endMsg(true);
    }
    if (!std::strcmp(name, "setMonitor") && mode_ == "monitors") {
      int n = in.readU8();
      std::string id(size_t(n), ' ');
      for (char& c : id) c = char(in.readU8());
      if (id == "A" || id == "B") current_ = id;
      sendMonitors({{"A", 0, 0, kW / 2, kH}, {"B", kW / 2, 0, kW, kH}}, current_);
    }
    if (!std::strcmp(name, "keyEvent")) {
      uint32_t key = in.readU32();
      in.readU8();
      // Echoed as clipboard text so that the test sees what arrived.
      std::string text = "key " + std::to_string(key);
      rdr::FramedOutStream& os = ipc_.writeMsg("serverCutText");
      os.writeU32(uint32_t(text.size()));
      os.writeBytes(text.data(), int(text.size()));
      os.endMsg(true);
    }
    return true;
  }

 private:
  void paint() {
    uint32_t* px = reinterpret_cast<uint32_t*>(shm_->data());
    for (int y = 0; y < kH; y++)
      for (int x = 0; x < kW; x++)
        px[y * kW + x] = uint32_t(((x - frame_ * kStep) & 0xff) | y << 8);
  }

  void sendGeometry() {
    rfb::PixelFormat pf = rfb::pixelFormatRgb888();
    int w = kW, stride = kW;
    uint32_t size = kW * kH * 4;
    if (mode_ == "badrect") w = 70000;
    if (mode_ == "stride") stride = kW - 1;
    if (mode_ == "smallshm") size -= 4;
    if (mode_ == "badpf") pf.bpp = 12;
    if (mode_ == "negrect") {
      rdr::FramedOutStream& os = ipc_.writeMsg("initRectAndPf");
      writeRect(os, 10, 0, 5, 5);
      pf.write(os);
      os.endMsg(true);
      return;
    }
    shm_ = plat::SharedMem::createPosix(size);
    if (size >= uint32_t(kW * kH * 4)) paint();
    rdr::FramedOutStream& os = ipc_.writeMsg("setPixelBuffer");
    pf.write(os);
    writeRect(os, mode_ == "minrect" ? INT32_MIN : 0, 0, w, kH);
    os.writeU32(uint32_t(stride));
    os.writeU8(1);
    rfb::writeSharedMemHandle(os, *shm_);
    os.endMsg(true);
    if (mode_ == "bigcursor" || mode_ == "cursorlen") {
      int n = mode_ == "bigcursor" ? 300 : 16;
      rdr::FramedOutStream& c = ipc_.writeMsg("setCursorImage");
      c.writeU8(1);
      pf.write(c);
      writeRect(c, 0, 0, n, n);
      c.writeU32(128);
      c.writeU32(uint32_t(n * n * 4 - (mode_ == "cursorlen" ? 4 : 0)));
      c.endMsg(true);
    }
    if (mode_ == "bigcut") {
      rdr::FramedOutStream& c = ipc_.writeMsg("serverCutText");
      c.writeU32(1u << 30);
      c.endMsg(true);
    }
    if (mode_ == "crash") {
      ::write(1, "\xff\xff\xff\xff garbage", 12);
      abort();
    }
  }

  struct Monitor {
    std::string id;
    int x1, y1, x2, y2;
  };

  void sendMonitors(const std::vector<Monitor>& list, const std::string& current) {
    rdr::FramedOutStream& os = ipc_.writeMsg("monitorsUpdated");
    os.writeU8(uint8_t(list.size()));
    for (const Monitor& m : list) {
      os.writeU8(1);  // flags
      os.writeU8(0);
      os.writeU8(0);
      os.writeU8(2);
      os.writeU32(7);  // value
      writeRect(os, m.x1, m.y1, m.x2, m.y2);
      os.writeU8(uint8_t(m.id.size()));
      os.writeBytes(m.id.data(), int(m.id.size()));
      std::string label = "Monitor " + m.id;
      os.writeU8(uint8_t(label.size()));
      os.writeBytes(label.data(), int(label.size()));
      os.writeU8(3);
      os.writeBytes("xyz", 3);
    }
    os.writeU8(0);  // no fixed monitor
    os.writeU8(uint8_t(current.size()));
    os.writeBytes(current.data(), int(current.size()));
    os.endMsg(true);
  }

  void sendMonitorLists() {
    if (mode_ == "monitors") sendMonitors({{"A", 0, 0, kW / 2, kH}, {"B", kW / 2, 0, kW, kH}}, "A");
    if (mode_ != "badmonitors") return;
    sendMonitors({{"A", 0, 0, kW, kH}, {"B", 40, 0, 10, kH}}, "A");
    sendMonitors({{"A", 0, 0, kW, kH}, {"B", 0, 0, 70000, kH}}, "A");
    sendMonitors({{"A", 0, 0, kW, kH}, {std::string("B\0C", 3), 0, 0, kW, kH}}, "A");
    sendMonitors({{"Solo", 0, 0, kW, kH}}, "Solo");
  }

  void sendUpdate() {
    if (!shm_) return;
    frame_++;
    paint();
    rfb::Region copied(rfb::Rect(kStep, 0, kW, kH));
    rfb::Region changed(rfb::Rect(0, 0, kStep, kH));
    rdr::FramedOutStream& os = ipc_.writeMsg("fbUpdate");
    copied.write(os);
    os.writeS32(mode_ == "fardelta" ? INT32_MIN : kStep);
    os.writeS32(0);
    changed.write(os);
    os.endMsg(true);
  }

  std::string mode_;
  io::FdSelectManager mgr_;
  io::MsgIpc ipc_;
  std::unique_ptr<plat::SharedMem> shm_;
  int frame_ = 0;
  bool done_ = false;
  std::string current_ = "A";
};

}  // namespace

int main(int argc, char** argv) {
  alarm(120);
  Agent agent(argc > 1 ? argv[1] : "ok");
  agent.run();
  return 0;
}
