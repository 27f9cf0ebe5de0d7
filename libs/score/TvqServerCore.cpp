/*
 * Ties the RFB server, the user interface channel, two status databases and the feature modules
 * together. Many calls and callbacks are passed on to the modules through forEachModule, which
 * lets modules come and go during a walk. Changes of configuration or of authenticated clients
 * lead to updateStatus, where the modules write their status while notifications are held back.
 * Joining the feature manager is a separate step after construction, which the destructor undoes.
 */
#include "libs/score/TvqServerCore.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "kqcore/base/loc/LocaleSetter.h"
#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/libs/rfb/Extension.h"
#include "kqcore/libs/rfbsec/SSecTypeFactory.h"
#include "kqcore/libs/svr/SConn.h"
#include "kqcore/libs/svr/SServerRfb.h"
#include "kqcore/libs/svr/SvrMessages.h"
#include "libs/score/SFeatureManager.h"
#include "libs/score/SModule.h"
#include "libs/score/ScoreTranslations.h"
#include "libs/score/ServerMode.h"
#include "libs/score/SpineParams.h"

namespace score {

namespace {

plat::LogSrc vlog("TvqServerCore");

// The close reason a destroyed core gives its clients unless quit has replaced it.
rfb::ConnClose exitReason() {
  return rfb::ConnClose(svr::svrMessageText("svr_server_exit"), "ServerShutdown", 7);
}

// Turns status notifications off for its scope (info first, event first
// back on), also when a module's hook throws.
class HeldNotifications {
 public:
  HeldNotifications(StatusDb& info, StatusDb& event) : info_(info), event_(event) {
    info_.enableNotify(false);
    event_.enableNotify(false);
  }
  ~HeldNotifications() {
    // An exception leaving a destructor would end the process, so a plat::Exception is logged
    // instead.
    try {
      event_.enableNotify(true);
      info_.enableNotify(true);
    } catch (plat::Exception& e) {
      vlog.error("%s", e.str());
    }
  }
  HeldNotifications(const HeldNotifications&) = delete;
  HeldNotifications& operator=(const HeldNotifications&) = delete;

 private:
  StatusDb& info_;
  StatusDb& event_;
};

}  // namespace

// The comma expression registers translations before asking for the feature manager. Members are
// initialised in their order of declaration, so uiComms_ must be declared ahead of both databases,
// which take its channel.
TvqServerCore::TvqServerCore(svr::SDesktop* desktop, Callback* app, uint32_t displayNumber,
                             uint32_t instanceNumber, bool embedded)
    : featureMgr_((registerTranslations(), SFeatureManager::instance())),
      app_(app),
      nameVars_(std::getenv("DISPLAY")),
      displayNumber_(displayNumber),
      instanceNumber_(instanceNumber),
      closeReason_(exitReason()),
      uiComms_(this),
      eventDb_(&uiComms_.channel(), false),
      infoDb_("Info", &uiComms_.channel(), false),
      embedded_(embedded) {
  PLAT_ASSERT(featureMgr_);
  plat::String name = nameVars_.expand(desktopParam().getValue().c_str());
  server_ = std::make_unique<svr::SServerRfb>(name.c_str(), desktop, featureMgr_->getSecTypeMgr(),
                                              featureMgr_->getCipherMgr(),
                                              featureMgr_->getAuthMgr(), false);
  // From here on the server can call back into this object, so the destructor undoes both before
  // it destroys the server.
  server_->connNotifiers.insert(this);
  server_->setCallback(this);
}

TvqServerCore::~TvqServerCore() {
  try {
    server_->closeOtherClients(closeReason_, nullptr);
    server_->connNotifiers.erase(this);
    server_->setCallback(nullptr);
    // Done while modules_ and server_ still exist, so calls back into this core find them.
    if (joined_) featureMgr_->addCore(this, false);
    liveIters_.clear();
    modules_.clear();
    server_.reset();
  } catch (plat::Exception& e) {
    vlog.error("%s", e.str());
    std::abort();
  } catch (...) {
    std::abort();
  }
}

template <typename F>
void TvqServerCore::forEachModule(F f) {
  // The walk is listed in liveIters_ so that registerModule can move it off a module being erased.
  // With modules A, B and C, if B is removed during its own call, the iterator moves to C and
  // advanced keeps the loop from stepping past it. The container's iterators must survive
  // push_back and the erasure of other elements.
  Walk walk{modules_.begin(), false};
  liveIters_.push_back(&walk);
  struct Leave {
    std::list<Walk*>& live;
    Walk* walk;
    // Runs also when f throws, so no pointer to a dead Walk stays behind.
    ~Leave() { live.remove(walk); }
  } leave{liveIters_, &walk};
  while (walk.it != modules_.end()) {
    f(*walk.it);
    // A removed current module has moved the walk on already.
    if (walk.advanced)
      walk.advanced = false;
    else
      ++walk.it;
  }
}

void TvqServerCore::joinFeatureManager() {
  if (joined_) return;
  // Set before the call, so a nested call returns at once and the destructor withdraws the core
  // even if addCore threw.
  joined_ = true;
  featureMgr_->addCore(this, true);
}

void TvqServerCore::registerModule(SModule* module, bool add) {
  if (add) {
    modules_.push_back(module);
    return;
  }
  auto found = std::find(modules_.begin(), modules_.end(), module);
  if (found == modules_.end()) return;
  // Walks can be nested, so each one standing on this module is moved before the erase invalidates
  // its iterator.
  for (Walk* w : liveIters_) {
    if (w->it != found) continue;
    ++w->it;
    w->advanced = true;
  }
  modules_.erase(found);
  const ModuleList& modules = modules_;
  // clang-format off
  PLAT_ASSERT(std::find(modules.begin(),modules.end(),module) == modules.end());
  // clang-format on
}

void TvqServerCore::configChanged() {
  vlog.debug("configChanged");
  server_->setName(nameVars_.expand(desktopParam().getValue().c_str()).c_str());
  forEachModule([&](SModule* m) { m->configChanged(this); });
  updateStatus();
}

void TvqServerCore::updateStatus() {
  vlog.debug("updateStatus");
  loc::LocaleSetter locale(uiComms_.getUiLocale());
  // Destroyed before locale, so notifications come back on while the interface's locale is still
  // set.
  HeldNotifications held(infoDb_, eventDb_);
  // Status is a report: a module that cannot give its own (a user-interface
  // process gone in mid-write) neither silences the others nor fails the
  // change that asked for it.
  forEachModule([&](SModule* m) {
    try {
      m->updateStatus(this);
    } catch (plat::Exception& e) {
      vlog.error("updateStatus: %s", e.str());
    }
  });
}

void TvqServerCore::showStatus() {
  bool shown = false;
  forEachModule([&](SModule* m) {
    // The first module that shows its status wins; later ones are not asked.
    if (!shown) shown = m->showStatus();
  });
  if (!shown) uiComms_.showStatus();
}

void TvqServerCore::uiConnected(bool connected) {
  // A new interface gets features, desktop state and both databases before the modules hear of it;
  // status and connections follow. On disconnect only the modules are told.
  if (connected) {
    uiComms_.updateFeatures(featureMgr_);
    uiComms_.desktopStarted(hasAuthenticatedClients());
    eventDb_.sendAll();
    infoDb_.sendAll();
  }
  forEachModule([&](SModule* m) { m->uiConnected(connected); });
  if (connected) {
    updateStatus();
    uiComms_.sendAllConns();
  }
}

void TvqServerCore::setExtension(rfb::SExtension* ext, bool enable) {
  server_->setExtension(ext, enable);
}

void TvqServerCore::quit(const rfb::ConnClose* reason) {
  // Without an application nothing happens and the reason is not stored.
  if (!app_) return;
  if (reason)
    closeReason_ = *reason;
  else
    closeReason_ = rfb::ConnClose(LOC_TRANSLATE("svr_server_stopped"), "ServerShutdown",
                                  serverMode() == kModeService ? 7 : rfb::ConnClose::kSession);
  app_->quit();
}

void TvqServerCore::desktopUserChanged() {
  forEachModule([&](SModule* m) { m->desktopUserChanged(this); });
}

void TvqServerCore::desktopLockChanged(bool locked) {
  forEachModule([&](SModule* m) { m->desktopLockChanged(locked); });
}

void TvqServerCore::reload() {
  forEachModule([&](SModule* m) { m->reload(); });
  configChanged();
}

void TvqServerCore::disconnectClients(const char* peerEndpoint, const char* localEndpoint) {
  // Only the log line depends on both endpoints being given; the server is called either way.
  if (peerEndpoint && *peerEndpoint && localEndpoint && *localEndpoint)
    vlog.info("disconnecting from '%s'", peerEndpoint);
  server_->disconnectClients(peerEndpoint, localEndpoint,
                             rfb::ConnClose(LOC_TRANSLATE("svr_server_userinitiated_close"),
                                            "SessionClosed", rfb::ConnClose::kSession));
}

io::IoAcceptor* TvqServerCore::getConnAcceptor() {
  return server_.get();
}

bool TvqServerCore::hasAuthenticatedClients() {
  return server_->countAuthenticatedClients() > 0;
}

svr::AgentMgr* TvqServerCore::getAgentMgr() {
  return app_ ? app_->getAgentMgr() : nullptr;
}

void TvqServerCore::queryStatus(const char* query, Attributes& attributes) {
  forEachModule([&](SModule* m) { m->queryStatus(query, attributes); });
}

void TvqServerCore::closeUiIpc() {
  uiComms_.channel().close(false);
}

void TvqServerCore::uiLocaleChanged() {
  loc::LocaleSetter locale(uiComms_.getUiLocale());
  forEachModule([&](SModule* m) { m->uiLocaleChanged(); });
}

void TvqServerCore::uiActivated() {
  forEachModule([&](SModule* m) { m->uiActivated(); });
}

void TvqServerCore::pixelBufferChanged(svr::SServerRfb*) {
  forEachModule([&](SModule* m) { m->pixelBufferChanged(); });
}

void TvqServerCore::stateChanged(svr::SConn* conn, uint32_t state) {
  // Pairs with closed: state 3 adds the client and a close from state 3 or above removes it, while
  // a close from state 2 is not reported.
  if (state == 3) clientAuthChanged(conn, true);
}

void TvqServerCore::closed(svr::SConn* conn, uint32_t lastState) {
  if (lastState >= 3) clientAuthChanged(conn, false);
}

void TvqServerCore::permissionsChanged(svr::SConn* conn, const kqauth::Permissions& previous) {
  forEachModule([&](SModule* m) { m->permissionsChanged(conn, previous); });
}

void TvqServerCore::clientAuthChanged(svr::SConn* conn, bool added) {
  uiComms_.addRemConn(conn, added);
  updateStatus();
  int n = server_->countAuthenticatedClients();
  vlog.debug("Users connected: %d", n);
  // Only the first client in and the last one out go further: an addition that makes 2, or a
  // removal that leaves 1, stops here. The server's count must already reflect the change.
  if (added ? n != 1 : n != 0) return;
  uiComms_.desktopStarted(added);
  forEachModule([&](SModule* m) { m->clientsActive(added, this); });
  if (app_) app_->clientsActive(added);
}

}  // namespace score
