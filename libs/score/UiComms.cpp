/*
 * Translates core events into messages on the channel and incoming requests into calls on the
 * core. Each sender opens a message by name, writes its body and ends it; the constructor
 * registers for the requests, and readMsg picks the action by the same names. A request can send
 * messages before it returns: "requestOptions" runs showOptions, which reloads the core and then
 * answers.
 */
#include "libs/score/UiComms.h"

#include <cstring>

#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/libs/svr/SServerRfb.h"
#include "libs/score/ConnInfo.h"
#include "libs/score/Feature.h"
#include "libs/score/FeatureManager.h"
#include "libs/score/ServerMode.h"
#include "libs/score/TvqServerCore.h"

namespace score {

namespace {

plat::LogSrc vlog("UiComms");

// A new request needs an entry here and a branch in readMsg. Without the entry it is not
// delivered; without the branch it is accepted and does nothing.
const char* const kRequests[] = {"disconnClient", "reload",      "uiLocale",
                                 "updateStatus",  "uiActivated", "requestOptions"};

}  // namespace

UiComms::UiComms(TvqServerCore* core) : core_(core), channel_(nullptr, "Ui", false) {
  ipc = &channel_;
  for (const char* name : kRequests) channel_.addReader(name, this);
  // The service's user interface may belong to any user: it cannot stop
  // the service.
  if (serverMode() != kModeService) channel_.addReader("quit", this);
}

UiComms::~UiComms() {
  channel_.removeReader(this);
  ipc = nullptr;
}

void UiComms::sendEmpty(const char* name) {
  channel_.writeMsg(name).endMsg(true);
}

void UiComms::addRemConn(svr::SConn* conn, bool added) {
  rdr::FramedOutStream& os = channel_.writeMsg("addRemConn");
  writeConnInfo(makeConnInfo(*conn), os);
  os.writeU8(added ? 1 : 0);
  os.endMsg(true);
}

void UiComms::desktopStarted(bool started) {
  rdr::FramedOutStream& os = channel_.writeMsg("desktopStarted");
  os.writeU8(started ? 1 : 0);
  os.endMsg(true);
}

void UiComms::updateFeatures(feature::FeatureManager* features) {
  const auto& all = features->features();
  rdr::FramedOutStream& os = channel_.writeMsg("updateFeatures");
  // The count goes first so that the reader knows how many entries of name and two flags follow.
  os.writeU16(uint16_t(all.size()));
  for (feature::Feature* f : all) {
    os.writeString8(f->getName());
    os.writeU8(f->isEnabled() ? 1 : 0);
    // The qualified call bypasses any override and gives the plain switch. A feature that is
    // switched on but cannot work is sent as 0, then 1.
    os.writeU8(f->feature::Feature::isEnabled() ? 1 : 0);
  }
  os.endMsg(true);
}

void UiComms::showStatus() {
  sendEmpty("showStatus");
}

void UiComms::showOptions(const char* page) {
  core_->reload();
  rdr::FramedOutStream& os = channel_.writeMsg("showOptions");
  os.writeString8(page ? page : "");
  os.endMsg(true);
}

void UiComms::sendAllConns() {
  for (svr::SConn* c : core_->getServer()->getAuthenticatedClients()) addRemConn(c, true);
}

bool UiComms::readMsg(const char* name, rdr::InStream& in, io::MsgIpc*) {
  vlog.debug("Received message from UI: %s", name);
  if (!std::strcmp(name, "disconnClient")) {
    // Both names are read before anything is closed: if the body is still incomplete, the read
    // starts over later and no action has been taken twice.
    plat::String peer = in.readString8(true);
    plat::String local = in.readString8(true);
    core_->disconnectClients(peer.c_str(), local.c_str());
  } else if (!std::strcmp(name, "reload")) {
    core_->reload();
  } else if (!std::strcmp(name, "uiLocale")) {
    uiLocale_ = in.readString8(true);
    vlog.debug("Got UI locale '%s'", uiLocale_.c_str());
    core_->uiLocaleChanged();
  } else if (!std::strcmp(name, "updateStatus")) {
    core_->updateStatus();
  } else if (!std::strcmp(name, "uiActivated")) {
    core_->uiActivated();
  } else if (!std::strcmp(name, "requestOptions")) {
    showOptions("");
  } else if (!std::strcmp(name, "quit")) {
    core_->quit(nullptr);
  }
  return true;
}

}  // namespace score
