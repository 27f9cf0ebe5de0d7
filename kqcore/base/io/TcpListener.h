// Accepting TCP connections.
//
// io::TcpListener is one listening socket (an io::FdListener): its accepted
// connections become io::TcpIo transports with the flag "incoming".
//
// io::TcpListenerManager is what the rest of the system uses: given a port,
// optionally a list of listen addresses, a loopback-only switch and a client
// filter (io::IpFilter rules), it opens one listener per address, passes
// every accepted transport through the filter (REJECT closes it, QUERY adds
// "requiresQuery") and hands the others to its acceptor. Every setter that
// changes what should be listened on re-listens; repeating the current value
// costs nothing while listening and retries while not. It listens on all the
// requested addresses or on none; why it is not listening can be rethrown for
// display. Logs on "TcpListenerManager".
//
// Everything runs on the thread whose event loop owns the sockets (listening
// needs that thread's io::FdManager); no locks.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "kqcore/base/io/FdListener.h"
#include "kqcore/base/io/IpInfo.h"
#include "kqcore/base/io/Listener.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/String.h"

namespace io {

class IpFilter;

class TcpListener : public FdListener {
 public:
  // Bound to `address` and listening (backlog 5; SO_REUSEADDR; IPv6 sockets
  // are IPv6-only). Throws plat::SystemException ("socket", "setsockopt",
  // "bind", "listen").
  explicit TcpListener(const IpInfo& address);
  // The wildcard or loopback address of `family` (AF_INET, AF_INET6).
  TcpListener(int port, int family, bool loopback);
  // Takes over a bound socket (owned) and listens on it; throws "listen".
  explicit TcpListener(int boundFd);
  ~TcpListener() override;

  // The socket's own address, made on first use (throws "getsockname").
  const IpInfo& localAddress();
  // Waits up to timeoutMs (-1: no limit) for a connection and accepts it;
  // null when none came or it went away again.
  Io* waitForConnection(int timeoutMs);

 protected:
  // One connection as a new established TcpIo, or null when nothing is
  // pending; out of descriptors (EMFILE, ENFILE) while an acceptor is set it
  // pauses accepting and returns null. Other accept errors are thrown (to
  // FdListener, which logs them).
  Io* acceptConnection() override;

 private:
  std::unique_ptr<IpInfo> local_;
  int inBufferSize_ = -1;
  int outBufferSize_ = -1;
};

// A listen address that does not parse; type "TcpAddrParseError".
class TcpAddrParseError : public plat::Exception {
 public:
  explicit TcpAddrParseError(const char* text);
};

class TcpListenerManager : public Listener, public IoAcceptor, public FdAddressChanged {
 public:
  // Stores both and listens. With a port and an acceptor but no listener
  // opened, throws plat::Exception "unable to create listening sockets".
  TcpListenerManager(int port, IoAcceptor* acceptor);
  // Stops listening.
  ~TcpListenerManager() override;

  // Also the filter's downstream acceptor; null stops listening.
  void setAcceptor(IoAcceptor* acceptor) override;
  // 0 stops listening.
  void setPort(int port);
  // Listen on 127.0.0.1 and ::1 only, ignoring the address list and the
  // client filter.
  void setLoopbackOnly(bool loopbackOnly);
  // Numeric addresses separated by commas and blanks; null or empty (or
  // only separators) means the IPv4 and IPv6 wildcards.
  void setListenAddresses(const char* addresses);
  // io::IpFilter rule text, or null for none. The text is kept: it applies
  // whenever loopback only is off. A family that the rules admit no peer of
  // is not listened on.
  void setClientFilter(const char* rules);
  // Receives the address-change notices of the listeners.
  void setAddressChangedTarget(FdAddressChanged* target) { addressTarget_ = target; }

  // Listens when nothing is listening.
  void ensureListening();
  // Throws a copy of the stored error of the last pass (system error, else
  // parse error, else other); returns when there is none.
  void rethrowError() const;
  // Appends the open listeners, in order, when `out` is given; true when at
  // least one is open.
  bool getListeners(std::vector<TcpListener*>* out = nullptr) const;
  // The numeric addresses connections are accepted on: each listener's own,
  // or for a wildcard the host's interface addresses of that family; each
  // text once.
  std::vector<plat::String> listeningAddresses() const;
  // Some listener's address is not loopback (a wildcard counts).
  bool isListeningExternally() const;

  int port() const noexcept { return port_; }
  bool loopbackOnly() const noexcept { return loopbackOnly_; }
  const IpFilter* clientFilter() const noexcept { return filter_.get(); }

  // Filters an accepted transport and passes it on.
  void ioAccept(Io* io) override;
  // Forwards to the target; the manager does not re-listen.
  void addressChanged(FdListener* listener) override;

 private:
  bool listening() const noexcept { return !listeners_.empty(); }
  // The filter from the stored text: none without text or with loopback
  // only.
  void rebuildFilter();
  bool filterAdmits(int addressLength) const;
  void restart();
  void listenOn(const IpInfo& address);
  void stopListening();

  std::vector<std::unique_ptr<TcpListener>> listeners_;
  plat::String addresses_;
  int port_;
  bool loopbackOnly_ = false;
  IoAcceptor* acceptor_;
  FdAddressChanged* addressTarget_ = nullptr;
  plat::String filterText_;
  std::unique_ptr<IpFilter> filter_;
  std::optional<plat::SystemException> systemError_;
  std::optional<TcpAddrParseError> parseError_;
  std::optional<plat::Exception> otherError_;
};

}  // namespace io
