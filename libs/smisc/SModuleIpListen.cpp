/*
 * Holds the state the protocol listeners of one core have in common. Protocol features add their
 * names to FeatureIpListen while they are built, and initPass1 then turns the collected list into
 * a parameter default. At run time the listeners register with SModuleIpListen and ask it for
 * their port, while its updateStatus asks them to listen, gathers their addresses and publishes
 * status nodes and an event. The listeners are held as plain pointers, so each must unregister
 * before it goes, or be told that the module went first.
 */
#include "libs/smisc/SModuleIpListen.h"

#include <algorithm>
#include <string>

#include "kqcore/base/io/EndpointUri.h"
#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/os/HostNetwork.h"
#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/DString.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "libs/score/FeatureManager.h"
#include "libs/score/SFeatureManager.h"
#include "libs/score/SModuleMgr.h"
#include "libs/score/StatusEvent.h"
#include "libs/smisc/IpListenParams.h"

namespace smisc {

namespace {

constexpr int kMaxConnectNodes = 5;

// The entries of a ","-separated list, trimmed of blanks.
std::vector<std::string> splitList(const char* text) {
  // Empty entries are kept: "a,,b" gives three, and null or "" gives one empty entry. For "TCP,
  // UDP" the first comma is at 3, so the second part is " UDP", trimmed to "UDP".
  std::vector<std::string> out;
  std::string s = text ? text : "";
  size_t start = 0;
  // Equality is allowed so that a trailing comma still yields its empty last entry; the search
  // from the end finds nothing and the loop stops after it.
  while (start <= s.size()) {
    size_t end = s.find(',', start);
    if (end == std::string::npos) end = s.size();
    std::string part = s.substr(start, end - start);
    size_t a = part.find_first_not_of(" \t\r\n");
    size_t b = part.find_last_not_of(" \t\r\n");
    out.push_back(a == std::string::npos ? std::string() : part.substr(a, b - a + 1));
    start = end + 1;
  }
  return out;
}

// The parents belong to the core-status module; while they are missing the
// node is left out rather than failing the core's whole status update.
void publishText(score::StatusDb::Owner& owner, const char* path, unsigned order,
                 const char* text) {
  std::string parent, leaf;
  score::splitStatusPath(path, parent, leaf);
  if (!owner.getDb()->findNode(parent.c_str())) return;
  score::StatusDb::Added added = owner.addNode(path, order, true);
  added.node->setText(text);
  added.publish();
}

}  // namespace

// ---- FeatureIpListen ----

FeatureIpListen::FeatureIpListen(score::SFeatureManager* manager)
    : score::SFeature("IpListen", manager) {
  allowIpListenRfbParam();
  localhostOnlyParam();
  ipListenAddressesParam();
  setDefaultRfbPort(manager->getDisplayNumber());
}

FeatureIpListen* FeatureIpListen::find(score::SFeatureManager* manager) {
  // The cast gives null both for a missing feature and for one of another type, so the assertion
  // catches either.
  auto* feature = dynamic_cast<FeatureIpListen*>(manager->findFeature("IpListen"));
  PLAT_ASSERT(feature);
  return feature;
}

void FeatureIpListen::addProtocol(const char* name) {
  // Adding "TCP" and then "UDP" gives "TCP,UDP".
  protocols_ = protocols_.empty() ? plat::String(name)
                                  : plat::String::format("%s,%s", protocols_.c_str(), name);
}

void FeatureIpListen::initPass1() {
  // Names added after this pass no longer reach the parameter, so protocol features have to be
  // built before it.
  ipListenProtocolsParam().setParam(protocols_.c_str(), 0);
}

score::SModule* FeatureIpListen::createModule(score::SModuleMgr* core) {
  return new SModuleIpListen(core);
}

// ---- FeatureIpListenFollower ----

FeatureIpListenFollower::FeatureIpListenFollower(const char* name, const char* protocol,
                                                 score::SFeatureManager* manager,
                                                 FeatureIpListen* ipListen)
    : score::SFeature(name, manager), ipListen_(ipListen) {
  ipListen_->registerObserver(this, true);
  if (protocol) ipListen_->addProtocol(protocol);
}

FeatureIpListenFollower::~FeatureIpListenFollower() {
  // The manager deletes the list from its front, so "IpListen" may be gone.
  if (getManager()->findFeature("IpListen") == ipListen_) ipListen_->registerObserver(this, false);
}

bool FeatureIpListenFollower::isEnabled() {
  // Both switches must be on; turning "IpListen" off disables the follower without touching its
  // own setting.
  return score::SFeature::isEnabled() && ipListen_->isEnabled();
}

void FeatureIpListenFollower::featureChanged(feature::Feature*) {
  // The answer of isEnabled depends on "IpListen", so a change there has to be announced as a
  // change of this feature too.
  notifyEnabledChanged();
}

void FeatureIpListenFollower::addModule(score::SModuleMgr* core) {
  // The cast is unchecked: it relies on FeatureIpListen::createModule making nothing but
  // SModuleIpListen.
  auto* ipListen = static_cast<SModuleIpListen*>(ipListen_->findModule(core));
  if (!ipListen) return;
  registerModule(makeModule(core, ipListen), true);
}

// ---- SModuleIpListen ----

SModuleIpListen::SModuleIpListen(score::SModuleMgr* core)
    : score::SModule(core),
      info_(std::make_unique<score::StatusDb::Owner>(core->getInfoDb())),
      events_(std::make_unique<score::StatusDb::Owner>(core->getEventDb())) {
  setDefaultRfbPort(core->getDisplayNumber());
}

// The owners remove the nodes and events.
SModuleIpListen::~SModuleIpListen() {
  // The list is emptied before anyone is told, so a listener that unregisters from within the call
  // finds nothing to erase and cannot upset the loop.
  std::vector<IpListener*> listeners;
  listeners.swap(listeners_);
  for (IpListener* l : listeners) l->ipListenDestroyed();
}

void SModuleIpListen::registerListener(IpListener* listener, bool add) {
  auto at = std::find(listeners_.begin(), listeners_.end(), listener);
  if (add && at == listeners_.end()) listeners_.push_back(listener);
  if (!add && at != listeners_.end()) listeners_.erase(at);
}

int SModuleIpListen::configuredPort() const {
  // Port 0 means off and is tested before the instance offset is added; otherwise instance 2 would
  // turn it into 2000.
  if (!allowIpListenRfbParam() || rfbPortParam() == 0) return 0;
  // Each instance moves the port by 1000: 5901 on instance 2 becomes 7901.
  return rfbPortParam() + 1000 * int(getCore()->getInstanceNumber());
}

int SModuleIpListen::getRfbPort(IpListener* listener) const {
  if (listener) {
    // The names are compared exactly, so "tcp" in the setting does not enable the listener named
    // "TCP".
    std::vector<std::string> protocols = splitList(ipListenProtocolsParam().c_str());
    if (std::find(protocols.begin(), protocols.end(), listener->protocolName()) == protocols.end())
      return 0;
  }
  return configuredPort();
}

std::vector<plat::String> SModuleIpListen::listAddresses(IpListener* listener) const {
  std::vector<plat::String> list;
  if (listener) {
    list = listener->listeningAddresses();
  } else {
    // Addresses keep the order of registration, and one that several listeners share stays where
    // it was first seen.
    for (IpListener* l : listeners_)
      for (const plat::String& a : l->listeningAddresses()) plat::addUniqueString(list, a.c_str());
  }
  if (localhostOnlyParam()) return list;
  try {
    plat::String primary = os::getPrimaryIp4();
    auto at = std::find_if(list.begin(), list.end(), [&](const plat::String& a) {
      return plat::strCompare(a.c_str(), primary.c_str()) == 0;
    });
    // Moves only the primary address and keeps the order of the rest: a, b, P, c becomes P, a, b,
    // c. A primary address that is not in the list is not added.
    if (at != list.end()) std::rotate(list.begin(), at, at + 1);
  } catch (plat::Exception&) {
    // Only the order depends on it.
  }
  return list;
}

void SModuleIpListen::updateStatus(score::SModuleMgr*) {
  // Comes before the addresses are read, so that a socket reopened here already counts in this
  // refresh.
  for (IpListener* l : listeners_) l->ensureListening();

  int port = configuredPort();
  std::vector<plat::String> addresses = listAddresses(nullptr);
  if (!addresses.empty())
    publishText(*info_, "Dlg/Conn/IpListen", 1,
                formatListenEndpoint(addresses[0].c_str(), port).c_str());
  else
    info_->removeNode("Dlg/Conn");

  // Removing a parent another owner made removes only this owner's nodes.
  info_->removeNode("Dgn/Network");
  // This is the port before the protocol check, so it is shown even when the protocol list names
  // no registered listener.
  if (port != 0) {
    publishText(*info_, "Dgn/Network/RfbPort", 5,
                plat::String::format("RFB port: %d", port).c_str());
    plat::DString joined;
    for (const plat::String& a : addresses) {
      if (joined.length()) joined.append(", ");
      joined.append(a.c_str());
    }
    plat::String list = addresses.empty() ? plat::String("Unable to determine address")
                                          : plat::String(joined.c_str());
    publishText(*info_, "Dgn/Network/Address", 8,
                plat::String::format("Addresses: %s", list.c_str()).c_str());
  } else {
    publishText(*info_, "Dgn/Network/IpDisabled", 5, "IP listening disabled");
  }

  // Removing the whole group first drops leftovers: going from five addresses to two would
  // otherwise leave Ip3 to Ip5 standing.
  info_->removeNode("Dlg/ConnOther");
  for (int i = 1; i <= kMaxConnectNodes && i <= int(addresses.size()); i++)
    publishText(*info_, plat::String::format("Dlg/ConnOther/Ip%d", i).c_str(), unsigned(i),
                formatListenEndpoint(addresses[size_t(i - 1)].c_str(), port).c_str());

  // The event is built afresh at each refresh, so it disappears as soon as no listener reports the
  // problem.
  events_->clear();
  bool undetermined = std::any_of(listeners_.begin(), listeners_.end(),
                                  [](IpListener* l) { return l->addressesUndetermined(); });
  if (undetermined) {
    score::StatusEvent event("NoIpAddress", 0, LOC_TRANSLATE("smisc_iplisten_event_ip_addr_title"),
                             LOC_TRANSLATE("smisc_iplisten_event_ip_addr_desc"),
                             LOC_TRANSLATE("smisc_iplisten_event_ip_addr_sol"), 0, nullptr, 0);
    score::makeStatusEvent(*events_, event);
  }
}

void SModuleIpListen::queryStatus(const char*, Attributes& attributes) {
  // Computed from the listeners at the time of the query, not taken from the last published
  // status.
  std::vector<plat::String> addresses = listAddresses(nullptr);
  if (!addresses.empty()) attributes["IpListenAddr"] = addresses[0].c_str();
}

plat::String formatListenEndpoint(const char* address, int port) {
  return io::formatEndpoint(address, port, 5900, 100);
}

}  // namespace smisc
