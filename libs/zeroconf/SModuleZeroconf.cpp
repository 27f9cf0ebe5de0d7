/*
 * Decides whether the server's TCP and UDP listeners are advertised by DNS-SD and reports how that
 * went. SFeatureZeroconf watches the parameter and both listener features, and creates a module
 * when the core has all the listener modules. The module keeps one ZcRegHelper per protocol, gives
 * it the port on configChanged and updates it on updateStatus; the helper asks back through
 * isListeningExternally. Helper reports and updates both end in rebuildStatus, which derives the
 * status entries and the event anew from the two helpers.
 */
#include "libs/zeroconf/SModuleZeroconf.h"

#include <string>

#include "kqcore/base/loc/FormatArgs.h"
#include "kqcore/base/loc/LocaleSetter.h"
#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/os/SystemFacts.h"
#include "kqcore/base/os/User.h"
#include "kqcore/base/plat/DString.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/base/plat/Utf8.h"
#include "libs/score/SFeatureManager.h"
#include "libs/score/SModuleMgr.h"
#include "libs/score/ServerMode.h"
#include "libs/score/StatusEvent.h"
#include "libs/score/UiComms.h"
#include "libs/smisc/ModuleStatus.h"
#include "libs/smisc/SModuleIpListen.h"
#include "libs/smisc/SModuleTcpListen.h"
#include "libs/smisc/SModuleUdpListen.h"
#include "libs/zeroconf/Avahi/AvahiRegistration.h"
#include "libs/zeroconf/ZeroconfCommon.h"
#include "libs/zeroconf/ZeroconfMessages.h"

namespace zeroconf {

namespace {

// The comma expression registers the messages during static initialization; the true only gives
// the constant a value. The feature's constructor registers them again, so the call has to bear
// repetition.
[[maybe_unused]] const bool kRegistered = (registerZeroconfMessages(), true);

// Helpers are told apart by address: whatever is not the TCP helper counts as UDP.
const char* protocolOf(const ZcRegHelper& helper, const ZcRegHelper& tcp) {
  return &helper == &tcp ? "TCP" : "UDP";
}

}  // namespace

// Created on first use and not deleted, so it is there for callers during static initialization
// and at exit.
plat::BoolParameter& serviceDiscoveryEnabledParam() {
  static plat::BoolParameter* p = new plat::BoolParameter(
      "ServiceDiscoveryEnabled", plat::LocDesc("zeroconf_sm_param_enable"), true);
  return *p;
}

// Service mode names the host alone and user mode the user and host. Other modes add the display
// number, since one host can run several such servers for the same user.
plat::String makeServiceName(int mode, const char* user, const char* host, const char* shortHost,
                             uint32_t display) {
  plat::DString text;
  if (mode == score::kModeService) {
    text = loc::formatWith(LOC_TRANSLATE_RAW("zeroconf_sm_service_mode_name"), host);
  } else if (mode == score::kModeUser) {
    text = loc::formatWith(LOC_TRANSLATE_RAW("zeroconf_sm_uservirtual_mode_name"), user, host);
  } else {
    // The short form is kept for a plain host name: "box" with display 3 gives "box:3". A
    // differing pretty name such as "Front Desk" gives "Front Desk, :3".
    bool same = plat::strCompare(host, shortHost) == 0;
    plat::String place = plat::String::format(same ? "%s:%d" : "%s, :%d", host, int(display));
    text = loc::formatWith(LOC_TRANSLATE_RAW("zeroconf_sm_uservirtual_mode_name"), user,
                           place.c_str());
  }
  // The limit counts bytes, so a name with non-ASCII letters reaches it with fewer characters.
  return plat::fixUtf8(text.c_str(), nullptr, SModuleZeroconf::kMaxNameBytes);
}

// ---- SFeatureZeroconf ----

SFeatureZeroconf::SFeatureZeroconf(score::SFeatureManager* manager, score::SFeature* tcpListen,
                                   score::SFeature* udpListen)
    : score::SFeature("Zeroconf", manager), tcp_(tcpListen), udp_(udpListen) {
  registerZeroconfMessages();
  // Both listeners must be non-null: they are used unchecked here and in isEnabled. The flag true
  // adds the observer, and false in the destructor takes it off again.
  tcp_->registerObserver(this, true);
  udp_->registerObserver(this, true);
  serviceDiscoveryEnabledParam().addCallback(this);
}

SFeatureZeroconf::~SFeatureZeroconf() {
  // The parameter outlives the feature, so a callback left in place would point to a deleted
  // object.
  serviceDiscoveryEnabledParam().removeCallback(this);
  // The manager deletes its list from the front: the listeners may be gone.
  if (getManager()->findFeature("TcpListen") == tcp_) tcp_->registerObserver(this, false);
  // Only the address is compared until the manager confirms the feature, so a listener already
  // deleted is not touched.
  if (getManager()->findFeature("UdpListen") == udp_) udp_->registerObserver(this, false);
}

// Both listeners are required: with UDP disabled, TCP is not advertised either.
bool SFeatureZeroconf::isEnabled() {
  return score::SFeature::isEnabled() && serviceDiscoveryEnabledParam() && tcp_->isEnabled() &&
         udp_->isEnabled();
}

// The modules are looked up for this core. A cast of a null result stays null, so the check below
// covers a missing module as well as one of another type.
score::SModule* SFeatureZeroconf::createModule(score::SModuleMgr* core) {
  auto* tcp = dynamic_cast<smisc::SModuleTcpListen*>(tcp_->findModule(core));
  auto* udp = dynamic_cast<smisc::SModuleUdpListen*>(udp_->findModule(core));
  auto* ipListen = dynamic_cast<smisc::SModuleIpListen*>(
      smisc::FeatureIpListen::find(getServerManager())->findModule(core));
  // The listeners come with "IpListen": without them nothing can be told.
  if (!tcp || !udp || !ipListen) return nullptr;
  return new SModuleZeroconf(core, ipListen, tcp, udp);
}

// isEnabled is computed afresh from all its conditions, so neither this handler nor
// parameterChanged needs to know what changed.
void SFeatureZeroconf::featureChanged(feature::Feature*) {
  notifyEnabledChanged();
}

void SFeatureZeroconf::parameterChanged(plat::ConfigParameter*, int) {
  notifyEnabledChanged();
}

// ---- SModuleZeroconf ----

SModuleZeroconf::SModuleZeroconf(score::SModuleMgr* core, smisc::SModuleIpListen* ipListen,
                                 smisc::SModuleTcpListen* tcp, smisc::SModuleUdpListen* udp)
    : score::SModule(core),
      core_(core),
      ipListen_(ipListen),
      tcp_(tcp),
      udp_(udp),
      status_(core),
      events_(std::make_unique<score::StatusDb::Owner>(core->getEventDb())) {
  plat::String host = os::getPrettyHostName();
  plat::String shortHost = os::getShortHostName();
  plat::String user;
  // makeServiceName ignores the user in service mode, so none is looked up.
  if (score::serverMode() != score::kModeService) {
    try {
      user = os::getUserName(false);
    } catch (const plat::Exception&) {
      // The name then says only where.
    }
  }
  // Built once: a host renamed later keeps its old service name until a new module is made.
  name_ = makeServiceName(score::serverMode(), user.c_str(), host.c_str(), shortHost.c_str(),
                          core->getDisplayNumber());
  // Both helpers may share one name because their service types differ. name_ has to be set before
  // they are made.
  tcpHelper_ = std::make_unique<ZcRegHelper>(this, "_rfb._tcp", name_.c_str());
  udpHelper_ = std::make_unique<ZcRegHelper>(this, "_rfb._udp", name_.c_str());
  // The parent entry under which rebuildStatus puts TCP, UDP and NoLib.
  status_.publish("Dgn/Zeroconf", 6, "Advertised Services");
}

// The helpers hold a pointer to this module and call into it, so they are ended before the members
// that those calls use.
SModuleZeroconf::~SModuleZeroconf() {
  udpHelper_.reset();
  tcpHelper_.reset();
}

// The port is asked for per listener, so TCP and UDP may differ.
void SModuleZeroconf::configChanged(score::SModuleMgr*) {
  tcpHelper_->setPort(uint32_t(ipListen_->getRfbPort(tcp_)));
  udpHelper_->setPort(uint32_t(ipListen_->getRfbPort(udp_)));
}

void SModuleZeroconf::updateStatus(score::SModuleMgr*) {
  tcpHelper_->update(true);
  udpHelper_->update(true);
  // Done here as well as in statusChanged, so the entries are right even if neither helper reports
  // a change.
  rebuildStatus();
}

void SModuleZeroconf::statusChanged(ZcRegHelper*) {
  rebuildStatus();
}

bool SModuleZeroconf::isListeningExternally(ZcRegHelper* helper) {
  if (helper == tcpHelper_.get()) return tcp_->listener().isListeningExternally();
  return udp_->listener().isListeningExternally();
}

// Returns whether the helper has an error to show. Both helpers use the one event "Zeroconf", so
// at most one message stands at a time.
bool SModuleZeroconf::raiseEvent(const ZcRegHelper& helper) {
  if (helper.error() == 0) return false;
  // A daemon that is not running gets its own title, description and solution; other codes share
  // the general error texts.
  bool stopped = helper.error() == kDnssdServiceNotRunning;
  plat::DString description = loc::formatWith(
      LOC_TRANSLATE_RAW(stopped ? "zeroconf_sm_daemon_stopped_desc" : "zeroconf_sm_error_desc"),
      "Avahi");
  score::StatusEvent event(
      "Zeroconf", score::StatusEvent::kInfo,
      LOC_TRANSLATE(stopped ? "zeroconf_sm_daemon_stopped_title" : "zeroconf_sm_error_title"),
      description.c_str(),
      LOC_TRANSLATE(stopped ? "zeroconf_sm_daemon_stopped_sol" : "zeroconf_sm_error_sol"), 3,
      "expert/ServiceDiscoveryEnabled");
  score::makeStatusEvent(*events_, event);
  return true;
}

void SModuleZeroconf::rebuildStatus() {
  score::UiComms* ui = core_->getUiComms();
  // Holds for the rest of the function, so the announcement and the event texts below come out in
  // the user interface's language.
  loc::LocaleSetter locale(ui ? ui->getUiLocale() : nullptr);
  const ZcRegHelper* helpers[] = {tcpHelper_.get(), udpHelper_.get()};

  const ZcRegistration* shown = nullptr;
  for (const ZcRegHelper* h : helpers) {
    ZcRegistration* r = h->registration();
    // The first registered helper wins, TCP before UDP. The dialog shows its current name, which
    // differs from name_ after a collision, as in "name #2".
    if (!shown && r && r->state() == ZcRegistration::kRegistered) shown = r;
  }
  if (shown)
    status_.publish("Dlg/ConnOther/Zeroconf", 6,
                    loc::formatWith(LOC_TRANSLATE_RAW("zeroconf_sm_service_discovery_announcement"),
                                    shown->currentName())
                        .c_str());
  else
    status_.remove("Dlg/ConnOther/Zeroconf");

  for (const ZcRegHelper* h : helpers) {
    const char* protocol = protocolOf(*h, *tcpHelper_);
    plat::String path = plat::String::format("Dgn/Zeroconf/%s", protocol);
    ZcRegistration* r = h->registration();
    // Error 0 alone does not mean advertised: there may be no registration, or one still under
    // way. Both cases remove the entry, so no old record stays on display.
    if (h->error() == 0) {
      if (r && r->state() == ZcRegistration::kRegistered) {
        // A record name that cannot be built costs only this entry; the other protocol and the
        // event are still handled.
        try {
          status_.publish(
              path.c_str(), 20,
              makeMdnsRecordName(r->currentName(), r->type(), r->registeredDomain()).c_str());
        } catch (const plat::Exception&) {
          status_.remove(path.c_str());
        }
      } else {
        status_.remove(path.c_str());
      }
    } else if (h->error() == kDnssdServiceNotRunning) {
      status_.publish(path.c_str(), 20,
                      plat::String::format("Zeroconf daemon not running (%s)", protocol).c_str());
    } else {
      status_.publish(path.c_str(), 20,
                      plat::String::format("Zeroconf error (%s, Bonjour-compatible code: %d)",
                                           protocol, int(h->error()))
                          .c_str());
    }
  }

  if (!avahiLibraryAvailable())
    status_.publish("Dgn/Zeroconf/NoLib", 1,
                    "The Avahi library is not installed or needs to be updated.");
  else
    status_.remove("Dgn/Zeroconf/NoLib");

  // TCP is asked first, and UDP only if TCP has no error. The event is removed only when both are
  // at 0: with TCP at 0 and UDP failing, the UDP event stays.
  if (!raiseEvent(*tcpHelper_) && !raiseEvent(*udpHelper_)) events_->removeNode("Zeroconf");
}

}  // namespace zeroconf
