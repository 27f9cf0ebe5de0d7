// The plain UDP candidates of the connectivity checks: a remote given by
// its address (IpIceRemote) and a local socket that sends to such remotes
// and hands what it reads, with each datagram's source, to the checks
// (UdpIceSender).
#pragma once

#include "kqcore/base/io/Dgram.h"
#include "kqcore/base/io/IpInfo.h"
#include "kqcore/base/io/UdpDgram.h"
#include "kqcore/base/plat/SharedPtr.h"
#include "kqcore/base/plat/String.h"
#include "libs/hosted/IceSender.h"
#include "libs/hosted/OfferAddress.h"

namespace hosted {

// The smaller of two rates in bytes per second, -1 standing for no limit.
int64_t smallerRate(int64_t a, int64_t b);

class IpIceRemote : public IceRemote {
 public:
  IpIceRemote() = default;
  explicit IpIceRemote(const io::IpInfo& a, const char* toText = nullptr,
                       const char* viaText = nullptr, int64_t rate = -1)
      : address(a), to_(toText), via_(viaText), maxRate_(rate) {}

  const char* name() override { return address.endpointText(); }
  int family() override { return address.family(); }
  const char* via() override { return via_.get(); }
  const char* to() override { return to_.get(); }
  int64_t maxRate() override { return maxRate_; }
  // Another IpIceRemote with an equal address (family, address, port).
  bool equals(IceRemote* other) override;

  // The remote of a peer's record: its address bytes and port, the texts
  // of its relayed path and its bandwidth. Null for a record that is not
  // valid or has no address bytes of 4 or 16 (a name is not looked up).
  static plat::SharedPtr<IpIceRemote> fromRecord(const PeerAddress& record);
  // The source object of a sender's next datagram: `last` again unless the
  // checks kept a handle to it, else a fresh remote stored in `last`.
  static IpIceRemote& reuse(plat::SharedPtr<IpIceRemote>& last);
  // `remote` as an IpIceRemote; plat::Exception for another kind.
  static IpIceRemote& of(IceRemote* remote);

  io::IpInfo address;

 private:
  plat::String to_, via_;
  int64_t maxRate_ = -1;
};

class UdpIceSender : public IceSender, public io::DgramHandler {
 public:
  explicit UdpIceSender(const plat::SharedPtr<io::UdpDgram>& socket);
  // Clears the socket's handler when it had set one.
  ~UdpIceSender() override;

  void setHandler(Handler* handler) override;
  // `remote` must be an IpIceRemote (else plat::Exception).
  void send(int count, const rdr::Bytes* ranges, IceRemote* remote) override;
  // Connects the socket to the remote unless it has a peer already.
  bool select(IceRemote* remote) override;
  void prepare(IceRemote*) override {}
  int mtu() override { return socket_->mtu(); }
  int64_t maxRate(IceRemote* remote) override;
  const char* name() override { return socket_->localAddress().endpointText(); }
  int family() override { return socket_->localAddress().family(); }
  const char* relayServer() override { return nullptr; }
  const char* relayedAddress() override { return nullptr; }
  rdr::Bytes relayToken() override { return {}; }
  bool isSame(IceSender* other) override;
  bool pmtuDiscovery() override { return socket_->pmtuDiscovery(); }
  // One sendmmsg (and segmentation offload where the kernel has it).
  int sendBatch(int count, const io::DgramOut* dgrams, IceRemote* remote) override;

  // Reads up to `DgramBatchSize` datagrams; stops at once when the handler
  // released this sender.
  void dgramReadable(io::Dgram* dgram) override;

  const plat::SharedPtr<io::UdpDgram>& socket() const { return socket_; }

 private:
  plat::SharedPtr<io::UdpDgram> socket_;
  plat::SharedPtr<IpIceRemote> lastRemote_;
  Handler* handler_ = nullptr;
  // Raised by the destructor while dgramReadable runs.
  bool* destroyed_ = nullptr;
};

}  // namespace hosted
