// Outgoing TCP connections, made without blocking the event loop (see
// IoConnector.h: exactly one report per start, on the starting thread;
// deleting a connector abandons its attempt without a report).
//
// - io::TcpAddrConnector connects to one socket address.
// - io::IoConnectorMulti runs several connectors for one target, one after
//   another or staggered, and reports the first success or, when all have
//   failed, the last failure.
// - io::TcpConnector resolves a host name on a resolver thread and tries
//   every address it resolves to, staggered by 10 ms, so that an unreachable
//   first address costs 10 ms rather than a connect time-out.
//
// Connect time-outs are the system's; a caller that wants its own arms a
// timer and deletes the connector.
#pragma once

#include <memory>
#include <vector>

#include "kqcore/base/io/Io.h"
#include "kqcore/base/io/IoConnector.h"
#include "kqcore/base/io/IpInfo.h"
#include "kqcore/base/io/IpResolver.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/base/plat/Timer.h"

namespace io {

class TcpIo;

class TcpAddrConnector : public IoConnectorBase, private IoHandler {
 public:
  // `name`: the host the connection is for; it becomes the transport's peer
  // name (display name, peer endpoint).
  TcpAddrConnector(const IpInfo& address, const char* name);
  // Abandons a connect in progress (its socket is closed).
  ~TcpAddrConnector() override;

  // Blocking connect; throws plat::SystemException ("socket", "connect").
  Io* connect() override;

  const IpInfo& address() const noexcept { return address_; }

 protected:
  void startConnect() override;
  void abortConnect() override;

 private:
  void ioReadable(Io*) override {}
  void ioWritable(Io* io) override;
  // Only if the connecting transport ended itself: forget it and fail.
  void ioShutdown(Io* io) override;
  // Logs, drops the attempt and reports; the last thing a caller does.
  void fail(const plat::Exception& e);

  IpInfo address_;
  plat::String name_;
  TcpIo* pending_ = nullptr;
};

class IoConnectorMulti : public IoConnector, private IoConnected, private plat::Timer::Callback {
 public:
  // staggerMs < 0: one attempt at a time; 0 or more: the next attempt starts
  // that long after the previous one while earlier ones still run.
  explicit IoConnectorMulti(int staggerMs);
  // Deletes every attempt (those still running are abandoned).
  ~IoConnectorMulti() override;

  // Takes ownership. Only before start or connect.
  void add(IoConnector* connector);
  size_t size() const noexcept { return connectors_.size(); }

  // Single use: at most one start, with a callback and at least one attempt
  // (fatal assertions).
  void start(IoConnected* callback) override;
  // Each attempt in order; the first transport wins; the last attempt's
  // failure is thrown.
  Io* connect() override;

 private:
  void startNext();
  bool handleTimeout(plat::Timer* timer) override;
  void connected(IoConnector* connector, Io* io) override;
  void connectFailed(IoConnector* connector, const plat::Exception& e) override;
  void connectProgress(IoConnector* connector) override;

  IoConnected* callback_ = nullptr;
  std::vector<std::unique_ptr<IoConnector>> connectors_;
  int current_ = -1;
  int failures_ = 0;
  int staggerMs_;
  plat::Timer staggerTimer_;
  bool progressReported_ = false;
};

class TcpConnector : public IoConnector, private IpResolver::Callback, private IoConnected {
 public:
  static constexpr int kStaggerMs = 10;

  // `host`: a name or a numeric address, IPv6 with or without brackets (an
  // unmatched "[" throws io::EndpointInvalid).
  TcpConnector(const char* host, int port);
  // An endpoint text split by io::parseEndpoint with that default port and
  // display-number base.
  TcpConnector(const char* endpoint, int defaultPort, int displayBase);
  // Cancels an outstanding resolution and abandons the attempts.
  ~TcpConnector() override;

  // May be called again: a resolution still outstanding is cancelled.
  void start(IoConnected* callback) override;
  // Resolves on the calling thread and tries each address in order.
  Io* connect() override;
  // "Direct TCP", or its translation.
  plat::String connectionType(bool localised) override;

  const char* host() const noexcept { return host_.c_str(); }
  int port() const noexcept { return port_; }

 private:
  void resolved(IpResolver* resolver, const std::vector<IpInfo>& addresses) override;
  void resolveFailed(IpResolver* resolver, const plat::Exception& e) override;
  void resolverDestroyed(IpResolver* resolver) override;
  void connected(IoConnector* connector, Io* io) override;
  void connectFailed(IoConnector* connector, const plat::Exception& e) override;

  IoConnected* callback_ = nullptr;
  plat::String host_;
  int port_ = 0;
  IpResolver* resolver_ = nullptr;
  std::unique_ptr<IoConnectorMulti> attempts_;
};

// The translated message for the errors of a TCP connect (unreachable,
// dropped during establishment, timed out, refused), or null: the caller
// then uses the system text.
const char* tcpConnectErrorText(const plat::SystemException& e);

}  // namespace io
