// What the TCP and UDP listener modules share: the feature "IpListen" that
// collects their protocol names, and its per-core module, which computes the
// port every listener uses, keeps the list of listeners, publishes the
// listening addresses and the port in the core's "Info" database and raises
// "NoIpAddress" when a listener cannot name its addresses.
#pragma once

#include <memory>
#include <vector>

#include "kqcore/base/plat/String.h"
#include "libs/score/SFeature.h"
#include "libs/score/SModule.h"
#include "libs/score/StatusDb.h"

namespace plat {
class StringParameter;
}

namespace smisc {

class FeatureIpListen : public score::SFeature {
 public:
  // Makes the port of the manager's display the default of `RfbPort`.
  explicit FeatureIpListen(score::SFeatureManager* manager);
  // The manager's "IpListen" feature; it is built before the protocol
  // features (fatal assertion otherwise).
  static FeatureIpListen* find(score::SFeatureManager* manager);

  // Appended to the list, after a "," unless it is the first.
  void addProtocol(const char* name);
  const char* protocols() const noexcept { return protocols_.c_str(); }

  // The list becomes the default of `IpListenProtocols`.
  void initPass1() override;
  score::SModule* createModule(score::SModuleMgr* core) override;

 private:
  plat::String protocols_;
};

class SModuleIpListen;

// A feature that exists only together with "IpListen" (its modules come and
// go with it) and whose module serves the core's IP listen module. A
// protocol listener adds its protocol name to the list.
class FeatureIpListenFollower : public score::SFeature, public feature::Feature::Observer {
 public:
  // `protocol` may be null.
  FeatureIpListenFollower(const char* name, const char* protocol, score::SFeatureManager* manager,
                          FeatureIpListen* ipListen);
  ~FeatureIpListenFollower() override;

  bool isEnabled() override;
  void featureChanged(feature::Feature* feature) override;
  // Made with the core's IP listen module; none without one.
  void addModule(score::SModuleMgr* core) override;

 protected:
  virtual score::SModule* makeModule(score::SModuleMgr* core, SModuleIpListen* ipListen) = 0;
  FeatureIpListen* ipListenFeature() const noexcept { return ipListen_; }

 private:
  FeatureIpListen* ipListen_;
};

class SModuleIpListen : public score::SModule {
 public:
  class IpListener {
   public:
    virtual ~IpListener() = default;
    virtual const char* protocolName() = 0;
    // Listens again when nothing is open.
    virtual void ensureListening() = 0;
    virtual std::vector<plat::String> listeningAddresses() = 0;
    // Listening on a port but unable to name any address.
    virtual bool addressesUndetermined() = 0;
    // The module goes first when the core leaves: it is not to be used
    // again.
    virtual void ipListenDestroyed() = 0;
  };

  explicit SModuleIpListen(score::SModuleMgr* core);
  // Tells the listeners still registered.
  ~SModuleIpListen() override;

  // Add appends unless present; remove drops it.
  void registerListener(IpListener* listener, bool add);
  // The port `listener` accepts RFB connections on (null: any listener);
  // 0 when it should listen on nothing.
  int getRfbPort(IpListener* listener) const;
  // The addresses of one listener, or of all without duplicates; unless
  // `localhost` is set, the primary IPv4 address comes first.
  std::vector<plat::String> listAddresses(IpListener* listener) const;

  // What the listeners bind to: null for all addresses.
  plat::StringParameter* listenAddressesParam() const noexcept { return listenAddresses_; }
  void setListenAddressesParam(plat::StringParameter* param) noexcept { listenAddresses_ = param; }

  void updateStatus(score::SModuleMgr* core) override;
  void queryStatus(const char* argument, Attributes& attributes) override;

 private:
  // The port before the protocol check, for the status nodes.
  int configuredPort() const;

  std::unique_ptr<score::StatusDb::Owner> info_;
  std::unique_ptr<score::StatusDb::Owner> events_;
  std::vector<IpListener*> listeners_;
  plat::StringParameter* listenAddresses_ = nullptr;
};

// The address as a connect text: bare for port 5900, ":N" for 5900 + N up
// to 99, "::port" otherwise; IPv6 in brackets.
plat::String formatListenEndpoint(const char* address, int port);

}  // namespace smisc
