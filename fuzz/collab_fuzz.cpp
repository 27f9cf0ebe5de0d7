// The collaboration extensions with their real modules on a server: chat,
// annotation, floor control and session recording (the first byte's bits 0
// and 1). Two 4.1 viewers reach the normal state and enable the module's
// extension; then the input is a list of records, each a selector byte, a
// u16 length and a payload. With the selector's bit 7 set the payload is a
// message of the module's other end (the user interface's "Ui" channel, or
// the annotation overlay's channel), named by the selector's low bits;
// else viewer (bit 0) sends it as an ExtensionMsg of the extension (bit 1
// clear) or as a whole message of its own (bit 1 set: input events, which
// floor control and recording filter).
//
// Beside the sanitizers: every message the module sends to its other end
// reads as its documented form with nothing left over (a shape sent to the
// overlay reads back with the overlay's own shape reader), and no chat line
// to the user interface is longer than the extension's limit.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/FuzzConn.h"
#include "fuzz/FuzzIpc.h"
#include "fuzz/FuzzServer.h"
#include "kqcore/base/io/FdIo.h"
#include "libs/annotation/server/AnnotationLauncher.h"
#include "libs/annotation/server/SModuleAnnotation.h"
#include "libs/annotation/server/annotators/Annotation.h"
#include "libs/annotation/server/annotators/AnnotatorChannel.h"
#include "libs/chat/SModuleChat.h"
#include "libs/flrCtrl/SFeatureFloorControl.h"
#include "libs/score/DesktopUser.h"
#include "libs/score/TestCore_test.h"
#include "libs/score/UserHelper.h"
#include "libs/screenrecorder/SModuleScreenRecorder.h"

namespace {

struct Module {
  const char* extension;
  std::vector<const char*> toModule;    // names the fuzzer sends
  std::vector<const char*> fromModule;  // names the checker reads
};

const Module kModules[] = {
    {"Chat",
     {"ChatRunning", "ChatFocus", "ChatSend"},
     {"ChatUi", "ChatStart", "ChatMsg", "ChatConn"}},
    {"Annotation", {annotation::kChannelMsg}, {annotation::kChannelMsg}},
    {"FloorControl_v2", {}, {}},
    {"ScreenRecord", {"recordQueryResult", "recordStop"}, {"recordQuery", "recordNotification"}},
};

// Reads what the module sends to its other end; a message that does not
// read as documented, or has bytes left over, is a finding.
struct Checker : io::MsgIpc::Reader {
  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc*) override {
    try {
      check(name, in);
    } catch (const plat::Exception&) {
      abort();
    }
    if (!in.atEnd()) abort();
    return true;
  }
  static void check(const char* name, rdr::InStream& in) {
    if (!std::strcmp(name, "ChatUi")) {
      in.readU8();
    } else if (!std::strcmp(name, "ChatMsg")) {
      in.readString8(false);
      in.readString8(false);
      if (in.readString(1 << 20, false).length() > int(chat::SChatExtension::kMaxText)) abort();
    } else if (!std::strcmp(name, "ChatConn")) {
      in.readU8();
      in.readString8(false);
      in.readString8(false);
    } else if (!std::strcmp(name, "recordQuery")) {
      if (in.readU16() != 0) in.readString(1 << 20, false);
    } else if (!std::strcmp(name, "recordNotification")) {
      in.readString8(false);
      in.readU32();
    } else if (!std::strcmp(name, annotation::kChannelMsg)) {
      checkOverlay(in);
    }
  }
  static void checkOverlay(rdr::InStream& in) {
    switch (in.readU8()) {
      case annotation::kChanRemove:
        in.readU32();
        in.readU32();
        in.readU8();
        break;
      case annotation::kChanRemoveAll:
        in.readU8();
        break;
      case annotation::kChanAdd: {
        for (int i = 0; i < 5; i++) in.readU32();
        annotation::ShapePtr shape = annotation::createShape(in.readU8());
        if (!shape.get()) abort();
        shape->read(in);
        break;
      }
      case annotation::kChanText:
        in.readString(annotation::kMaxTextLength, false);
        break;
      case annotation::kChanDesktopSize:
      case annotation::kChanNoText:
        break;
      default:
        abort();
    }
  }
};

// Keeps the overlay's launches; the target connects the first itself.
struct Launches : score::UserHelper {
  void launch(score::UserHelperCallback* callback, const os::LaunchParams&) override {
    pending.push_back(callback);
  }
  void cancelLaunch(score::UserHelperCallback* callback) override { std::erase(pending, callback); }
  std::vector<score::UserHelperCallback*> pending;
};

struct Core : score::TestCore {
  void setExtension(rfb::SExtension* ext, bool enable) override {
    if (server) server->setExtension(ext, enable);
  }
};

struct Setup {
  Setup(io::FdSelectManager& mgr, int which)
      : base(mgr), ui("Ui"), serverUi(&quiet, "Ui"), overlay("overlayEnd") {
    serverUi.ioAccept(new io::FdIo(ui.near(), true, false));
    for (const char* name : kModules[which].fromModule) {
      ui.peer.addReader(name, &checker);
      overlay.peer.addReader(name, &checker);
    }
    core.server = base.server.get();
    core.uiIpc = &serverUi;
    core.userHelper = &launches;
    switch (which) {
      case 0:
        module = std::make_unique<chat::SModuleChat>(&core);
        module->updateStatus(&core);
        break;
      case 1:
        module = std::make_unique<annotation::SModuleAnnotation>(&core);
        break;
      case 2:
        module = std::make_unique<flrCtrl::SModuleFloorControl>(&core);
        break;
      default:
        module = std::make_unique<screenrecorder::SModuleScreenRecorder>(&core);
        break;
    }
    core.modules.push_back(module.get());
    module->uiConnected(true);
  }
  ~Setup() {
    ui.peer.removeReader(&checker);
    overlay.peer.removeReader(&checker);
    module.reset();
    if (!overlayAttached) ::close(overlay.near());
  }

  // Connects the overlay's first launch.
  void attachOverlay() {
    if (launches.pending.empty() || overlayAttached) return;
    score::UserHelperCallback* callback = launches.pending.front();
    launches.pending.clear();
    overlayAttached = true;
    os::LaunchIoPtr io(new io::FdIo(overlay.near(), true, false));
    callback->launched(&launches, io);
  }

  fuzz::Server base;
  Checker checker;
  fuzz::QuietChannel quiet;
  fuzz::ChannelPeer ui;
  io::MsgIpc serverUi;
  fuzz::ChannelPeer overlay;
  bool overlayAttached = false;
  Launches launches;
  Core core;
  std::unique_ptr<score::SModule> module;
};

std::string extensionMsg(const char* name, const std::string& payload) {
  return std::string("\x00\x12", 2) + char(std::strlen(name)) + name + payload;
}

std::string enableExtension(const char* name) {
  return std::string("\x00\x11", 2) + char(std::strlen(name)) + name + '\x01';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static io::FdSelectManager* mgr = [] {
    annotation::AnnotationLauncher::useProgramPath("/bin/true");
    score::setDesktopUid(uint32_t(getuid()));
    return new io::FdSelectManager;
  }();
  if (size == 0) return 0;
  int which = data[0] & 3;
  const Module& m = kModules[which];
  {
    Setup setup(*mgr, which);
    fuzz::Pair viewers[2];
    for (fuzz::Pair& v : viewers) {
      setup.base.server->addClient(new io::FdIo(v.near(), true, false));
      v.feed(*mgr, fuzz::v41Start() + fuzz::v4Message(enableExtension(m.extension)));
    }
    for (size_t i = 1; i + 3 <= size;) {
      int sel = data[i];
      size_t len = std::min<size_t>(size_t(data[i + 1]) << 8 | data[i + 2], size - i - 3);
      const uint8_t* body = data + i + 3;
      i += 3 + len;
      setup.attachOverlay();
      if (sel & 0x80) {
        if (m.toModule.empty()) continue;
        const char* name = m.toModule[size_t(sel & 0x7f) % m.toModule.size()];
        fuzz::ChannelPeer& to = which == 1 ? setup.overlay : setup.ui;
        to.writeMessage(*mgr, name, body, len);
      } else {
        std::string payload(reinterpret_cast<const char*>(body), len);
        viewers[sel & 1].feed(
            *mgr, fuzz::v4Message(sel & 2 ? payload : extensionMsg(m.extension, payload)));
      }
    }
    fuzz::settle(*mgr);
  }
  fuzz::settle(*mgr);
  return 0;
}
