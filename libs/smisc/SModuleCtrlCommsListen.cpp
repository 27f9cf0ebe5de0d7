/*
 * Opens the core's control socket and answers the check a peer makes on a new channel. The
 * constructor registers the reader and starts a timer, whose expiry runs startListening from the
 * event loop. From then on the listener hands its connections to the core's hub.
 */
#include "libs/smisc/SModuleCtrlCommsListen.h"

#include <cstring>

#include "kqcore/base/io/CtrlComms.h"
#include "kqcore/base/os/NamedPipeListener.h"
#include "kqcore/base/os/UnixIo.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/rdr/FramedOutStream.h"
#include "libs/score/SModuleMgr.h"
#include "libs/smisc/CtrlSocketPath.h"

namespace smisc {

namespace {

plat::LogSrc vlog("SModuleCtrlCommsListen");

}  // namespace

SFeatureCtrlCommsListen::SFeatureCtrlCommsListen(score::SFeatureManager* manager)
    : score::SFeature("CtrlCommsListen", manager) {}

score::SModule* SFeatureCtrlCommsListen::createModule(score::SModuleMgr* core) {
  return new SModuleCtrlCommsListen(core);
}

SModuleCtrlCommsListen::SModuleCtrlCommsListen(score::SModuleMgr* core)
    : score::SModule(core), startTimer_(this) {
  if (io::CtrlComms* ctrl = core->getCtrlComms()) ctrl->addReader("verifyChannel", this);
  // The core is still being built: listen from the event loop.
  startTimer_.start(0);
}

// The timer is stopped first so that it cannot start listening on a module that is being taken
// down.
SModuleCtrlCommsListen::~SModuleCtrlCommsListen() {
  startTimer_.stop();
  if (io::CtrlComms* ctrl = getCore()->getCtrlComms()) ctrl->removeReader(this);
  ipc = nullptr;
  listener_.reset();
}

bool SModuleCtrlCommsListen::handleTimeout(plat::Timer*) {
  startListening();
  return false;
}

// A failure is logged and goes no further: the server keeps running without a control socket, and
// listener_ stays null.
void SModuleCtrlCommsListen::startListening() {
  io::CtrlComms* ctrl = getCore()->getCtrlComms();
  if (!ctrl) return;
  try {
    plat::String path = serverSocketPath("CtrlComms", getCore()->getDisplayNumber(),
                                         getCore()->getInstanceNumber());
    os::NamedPipeListener::Params params;
    params.path = path;
    params.makeDir = true;
    params.ownerOnly = true;
    auto listener = std::make_unique<os::NamedPipeListener>(params);
    listener_ = std::move(listener);
    // The hub is attached only once the listener exists, as its constructor may throw.
    listener_->setAcceptor(ctrl);
    vlog.info("listening on %s", path.c_str());
  } catch (plat::Exception& e) {
    char text[plat::Exception::kDisplaySize];
    e.display(text, sizeof text);
    vlog.error("Not listening: %s", text);
  }
}

bool SModuleCtrlCommsListen::readMsg(const char* name, rdr::InStream&, io::MsgIpc* channel) {
  if (std::strcmp(name, "verifyChannel") != 0) return true;
  // Only local sockets reach the hub; anything else stays unanswered.
  if (!dynamic_cast<os::UnixIo*>(channel->getIo())) {
    vlog.error("verifyChannel on a transport that is not a local socket");
    return true;
  }
  // The reply has no body; its arrival is the whole answer.
  channel->writeMsg("channelCreds").endMsg(true);
  return true;
}

}  // namespace smisc
