/*
 * Presents the server's state to the user interface and carries out the recovery the user asks
 * for. The constructor builds the skeleton of the status tree, and each updateStatus then sends
 * one "updateUi" message and refreshes the figures under "Dgn". Two free functions turn parameters
 * into the tray state and the notification bits of that message. In the other direction readMsg
 * takes "resolveEvent", refreshes the core and acts on the event's recovery code.
 */
#include "libs/smisc/SModuleCoreStatus.h"

#include <strings.h>

#include <cstring>
#include <memory>
#include <string>

#include "kqcore/base/os/AppInfo.h"
#include "kqcore/base/plat/Configuration.h"
#include "kqcore/base/plat/DString.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/libs/product/Product.h"
#include "kqcore/libs/svr/SServerRfb.h"
#include "libs/score/SModuleMgr.h"
#include "libs/score/ServerMode.h"
#include "libs/score/StatusEvent.h"
#include "libs/score/StatusEventDb.h"
#include "libs/score/SystemDescription.h"
#include "libs/score/UiComms.h"

namespace smisc {

namespace {

plat::LogSrc coreStatusLog("CoreStatus");

plat::IntParameter disableTrayIconParam("DisableTrayIcon",
                                        plat::LocDesc("smisc_corestatus_disable_trayicon"), 0,
                                        false, nullptr, 0, 2);
plat::BoolParameter disableOptionsParam("DisableOptions",
                                        plat::LocDesc("smisc_corestatus_disable_options"), false);
plat::BoolParameter disableCloseParam("DisableClose",
                                      plat::LocDesc("smisc_corestatus_disable_close"), false);
plat::BoolParameter quitOnCloseParam("QuitOnCloseStatusDialog",
                                     plat::LocDesc("smisc_corestatus_quitonclose"), false);
plat::IntParameter connNotifyTimeoutParam("ConnNotifyTimeout",
                                          plat::LocDesc("smisc_corestatus_connnotify_timmeout"), 4,
                                          false, nullptr, 0, 2147483647);
plat::BoolParameter connNotifyAlwaysParam("ConnNotifyAlways",
                                          plat::LocDesc("smisc_corestatus_connnotifyalways"),
                                          false);
plat::StringParameter connNotifyStyleParam("ConnNotifyStyle",
                                           plat::LocDesc("smisc_corestatus_connnotifystyle"), "");

// Leaves publishing to the caller: the constructor sends whole subtrees at once, while
// updateStatus publishes the returned node itself. A null text creates a node without one.
score::StatusDb::Added addText(score::StatusDb::Owner& owner, const char* path, uint32_t order,
                               const char* text) {
  score::StatusDb::Added added = owner.addNode(path, order, true);
  if (text) added.node->setText(text);
  return added;
}

int authenticatedClients(score::SModuleMgr* core) {
  svr::SServerRfb* server = core->getServer();
  return server ? server->countAuthenticatedClients() : 0;
}

}  // namespace

// Each known word sets its own bit and case is ignored, so order and repeats do not matter. For
// example always with "movable, NoSystem" gives 1 + 2 + 16 = 19. Unknown words add nothing, and
// null styles count as empty.
uint32_t connNotifyFlags(bool always, const char* styles) {
  static const struct {
    const char* name;
    uint32_t bit;
  } kStyles[] = {{"Movable", 2}, {"Closable", 4}, {"Minimizable", 8}, {"NoSystem", 16}};
  uint32_t flags = always ? 1 : 0;
  // The tokenizer works through a writable cursor, so it gets a private copy and the caller's text
  // stays as it was.
  std::string text = styles ? styles : "";
  char* cursor = text.data();
  while (char* word = plat::strTokAny(&cursor, ", ", nullptr, true)) {
    for (const auto& s : kStyles)
      if (!strcasecmp(word, s.name)) flags |= s.bit;
    if (!cursor) break;
  }
  return flags;
}

// The result is not the parameter's own value: DisableTrayIcon 1 gives 2 while idle and 1 once
// enough clients are connected. In virtual mode with one client, 1 >= 2 fails, so parameter 1
// still gives 2 and parameter 0 gives 0.
uint8_t trayIconState(int disableTrayIcon, int authenticatedClients, bool virtualMode) {
  // Tested first so that 2 hides the icon whatever the number of clients.
  if (disableTrayIcon == 2) return 2;
  // In virtual mode one connection is usually the desktop's own viewer.
  if (authenticatedClients >= (virtualMode ? 2 : 1)) return 1;
  return disableTrayIcon == 1 ? 2 : 0;
}

score::SModule* SFeatureCoreStatus::createModule(score::SModuleMgr* core) {
  return new SModuleCoreStatus(core);
}

SModuleCoreStatus::SModuleCoreStatus(score::SModuleMgr* core)
    : score::SModule(core), core_(core), events_(core->getEventDb()), info_(core->getInfoDb()) {
  if (io::MsgIpc* ui = core_->getUiIpc()) {
    ipc = ui;
    ui->addReader("resolveEvent", this);
  }
  score::StatusDb* db = core_->getInfoDb();
  // Parents come before their children in this list and in the calls that follow.
  for (const char* path : {"Dlg", "Dlg/Conn", "Dlg/ConnOther", "Dgn"})
    addText(info_, path, 0, nullptr);
  addText(info_, "Dgn/Server", 1, os::AppInfo::getDisplayNameNoMark(true));
  addText(info_, "Dgn/Server/Build", 0, product::versionLine.c_str());
  addText(info_, "Dgn/System", 4, "System");
  addText(info_, "Dgn/Network", 5, "Network Connectivity");
  // Nothing above was published singly. The two top nodes are sent once the skeleton beneath them
  // is complete.
  for (const char* top : {"Dlg", "Dgn"})
    if (score::StatusDb::Node* node = db->root().findChild(top)) db->sendAdd("", node);
  db->notifyChanged();
}

SModuleCoreStatus::~SModuleCoreStatus() {
  if (ipc) ipc->removeReader(this);
  ipc = nullptr;
}

// The channel is fetched anew at each refresh because readMsg may have closed it. Without one, or
// when sending fails, the diagnostics further down are still brought up to date.
void SModuleCoreStatus::updateStatus(score::SModuleMgr*) {
  int clients = authenticatedClients(core_);
  score::ServerMode mode = score::serverMode();
  if (io::MsgIpc* ui = core_->getUiIpc()) {
    try {
      // Five bytes and then two U32 values, which the reader takes by position. A change of order
      // or width has to be made on both sides.
      rdr::FramedOutStream& os = ui->writeMsg("updateUi");
      os.writeU8(uint8_t(mode));
      os.writeU8(trayIconState(disableTrayIconParam, clients, mode == score::kModeVirtual));
      os.writeU8(disableOptionsParam ? 1 : 0);
      os.writeU8(disableCloseParam ? 1 : 0);
      os.writeU8(quitOnCloseParam ? 1 : 0);
      // The parameter's lower bound is 0, so the cast to unsigned keeps the value.
      os.writeU32(uint32_t(int(connNotifyTimeoutParam)));
      plat::String styles = connNotifyStyleParam.getValue();
      os.writeU32(connNotifyFlags(connNotifyAlwaysParam, styles.c_str()));
      os.endMsg(true);
    } catch (plat::Exception& e) {
      coreStatusLog.debug("updateUi not sent: %s", e.str());
    }
  }

  svr::SServerRfb* server = core_->getServer();
  // The children are filled in under this node first and go out together when the parent is
  // published below.
  score::StatusDb::Added parent = info_.addNode("Dgn/Server", 1, false);
  parent.node->addChild("Conns", 3, &info_, true)->setTextf("Users connected: %d", clients);
  parent.node->addChild("Mode", 2, &info_, true)->setTextf("Mode: %s", score::modeName(mode));
  // What the RFB server counts: every connection that agreed a protocol
  // version, and every one that authenticated.
  parent.node->addChild("TotalConns", 6, &info_, true)
      ->setTextf("Connection attempts: %u", server ? server->connectionAttempts : 0u);
  parent.node->addChild("SuccConns", 7, &info_, true)
      ->setTextf("Successful connections: %u", server ? server->successfulConnections : 0u);
  // Looked up by name, so the line appears only where such a parameter exists.
  if (plat::ConfigParameter* capture = plat::Configuration::global().get("CaptureMethod"))
    parent.node->addChild("CaptureMethod", 9, &info_, true)
        ->setTextf("Capture Method: %d", capture->getInt());
  plat::DString system;
  score::describeSystem(system);
  parent.publish();
  addText(info_, "Dgn/System/data", 0, system.c_str()).publish();
}

// Recovery 0 needs no action, 1 is resolved here, 3 opens the options, and other codes go back to
// the user interface under the same id. Other messages and unknown ids are dropped quietly.
bool SModuleCoreStatus::readMsg(const char* name, rdr::InStream& in, io::MsgIpc* ui) {
  if (std::strcmp(name, "resolveEvent") != 0) return true;
  plat::String id = in.readString8(true);
  // Refreshing before the lookup means the request is judged against the current events and not
  // those the user last saw.
  core_->updateStatus();
  score::StatusEventDb* events = core_->getStatusEventDb();
  std::unique_ptr<score::StatusEvent> event = events ? events->getEvent(id.c_str()) : nullptr;
  if (!event || event->recovery == 0) return true;
  if (event->recovery == 1) {
    events->resolve(*event);
  } else if (event->recovery == 3) {
    // For this code the event's resolver text is handed to showOptions and no resolver is run.
    if (score::UiComms* comms = core_->getUiComms()) comms->showOptions(event->resolver.c_str());
  } else {
    try {
      rdr::FramedOutStream& os = ui->writeMsg("resolveEvent");
      os.writeString8(id.c_str());
      os.endMsg(true);
    } catch (plat::Exception& e) {
      coreStatusLog.info("Ui channel failed: %s", e.str());
      // A failed answer closes the channel here, whereas a failed "updateUi" is only logged.
      core_->closeUiIpc();
    }
  }
  return true;
}

}  // namespace smisc
