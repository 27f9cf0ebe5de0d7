// The common part of the TCP and UDP listener modules. A module keeps the I/O layer's listener
// configured from the listening parameters and the port rule, hands every accepted transport to the
// core's connection acceptor and turns the listener's last failure into the status event
// "TcpListenErr" or "UdpListenErr". A listener that failed retries on its own every few seconds, so
// that it comes up once the port is free even when nothing else refreshes the status.
#pragma once

#include <memory>
#include <type_traits>
#include <vector>

#include "kqcore/base/io/Listener.h"
#include "kqcore/base/io/TcpListener.h"
#include "kqcore/base/io/UdpListener.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/base/plat/Timer.h"
#include "libs/score/StatusDb.h"
#include "libs/smisc/SModuleIpListen.h"

namespace smisc {

class SModuleProtoListen : public score::SModule,
                           public SModuleIpListen::IpListener,
                           public io::IoAcceptor,
                           private plat::Timer::Callback {
 public:
  static constexpr int kRetryMs = 3000;

  // `protocol`: "TCP" or "UDP"; `eventId`: "TcpListenErr" or "UdpListenErr".
  SModuleProtoListen(score::SModuleMgr* core, SModuleIpListen* ipListen, const char* protocol,
                     const char* eventId);
  ~SModuleProtoListen() override;

  // Filter, loopback switch, listen addresses and port, in that order.
  void configChanged(score::SModuleMgr* core) override;
  // Publishes the stored listen failure, if any.
  void updateStatus(score::SModuleMgr* core) override;

  const char* protocolName() override { return protocol_.c_str(); }
  bool addressesUndetermined() override;
  // Stops listening for good.
  void ipListenDestroyed() override;

  // To the core's connection acceptor, unchanged.
  void ioAccept(io::Io* io) override;

 protected:
  // The subclass's constructor ends with start (the listener exists then);
  // its destructor begins with stop.
  void start();
  void stop();

  // May throw for rules that do not parse; they stay stored all the same.
  virtual void setClientFilter(const char* rules) = 0;
  virtual void configure(bool localhostOnly, const char* addresses, int port) = 0;
  // Throws the stored error of the last listen attempt; returns when it
  // worked.
  virtual void rethrowListenError() = 0;
  virtual bool hasOpenSocket() = 0;

  SModuleIpListen* ipListen() const noexcept { return ipListen_; }

 private:
  // The port rule's answer for this listener; 0 once the IP listen module
  // is gone.
  int rfbPort() { return ipListen_ ? ipListen_->getRfbPort(this) : 0; }

  // Listens again and, when that worked, refreshes the core's status.
  bool handleTimeout(plat::Timer* timer) override;

  SModuleIpListen* ipListen_;  // null once it is gone
  plat::String protocol_;
  plat::String eventId_;
  // The address list last given to the listener.
  plat::String addresses_;
  std::unique_ptr<score::StatusDb::Owner> events_;
  // The title of the event last logged; null while healthy.
  plat::String logged_;
  plat::Timer retryTimer_{this};
};

// The module over its I/O listener: io::TcpListenerManager or
// io::UdpListener, which name the same operations differently.
template <class L>
class SModuleListenerOf : public SModuleProtoListen {
 public:
  using SModuleProtoListen::SModuleProtoListen;

  L& listener() const noexcept { return *listener_; }

  void ensureListening() override {
    if constexpr (kUdp) {
      if (!hasOpenSocket()) listener_->listen();
    } else {
      listener_->ensureListening();
    }
  }
  std::vector<plat::String> listeningAddresses() override {
    return listener_->listeningAddresses();
  }

 protected:
  static constexpr bool kUdp = std::is_same_v<L, io::UdpListener>;

  void setClientFilter(const char* rules) override { listener_->setClientFilter(rules); }
  void configure(bool localhostOnly, const char* addresses, int port) override {
    if constexpr (kUdp)
      listener_->setLocalhostOnly(localhostOnly);
    else
      listener_->setLoopbackOnly(localhostOnly);
    listener_->setListenAddresses(addresses);
    listener_->setPort(port);
  }
  void rethrowListenError() override {
    if constexpr (kUdp)
      listener_->throwListenError();
    else
      listener_->rethrowError();
  }
  bool hasOpenSocket() override {
    if constexpr (kUdp)
      return listener_->socketCount() > 0;
    else
      return listener_->getListeners();
  }

  std::unique_ptr<L> listener_;
};

}  // namespace smisc
