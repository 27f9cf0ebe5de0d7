// A TURN allocation (RFC 5766) as a datagram transport towards peers: keeps
// the allocation alive with Refresh, binds one channel per peer with
// ChannelBind (which also installs the permission), sends peer data as
// ChannelData and delivers what peers send, as ChannelData or as Data
// indications, to an io::IpPacketAcceptor with the peer's address.
//
// All TURN traffic goes through a TurnMux, whose server-side acceptor this
// is for its whole life. Every request carries USERNAME, ACCESS-TOKEN and
// MESSAGE-INTEGRITY with the MAC key; every message accepted must verify
// under it (indications and error responses excepted, as STUN has it).
//
// Channel numbers are never reused within an allocation: a removed channel
// leaves its slot empty. After `connect` the transport has one peer and
// `send` goes to it. Failures of the TURN server are logged, never thrown.
//
// Settings: `_TurnRefreshIntervalOverrideSecs` (0 = half the lifetime),
// `_TurnChannelRefreshIntervalSecs` (300), `_TurnSkipSubnets` (peers in
// these subnets get no channel; by default the private, loopback,
// link-local and multicast ranges).
//
// Single-threaded, on the application loop.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kqcore/base/io/Dgram.h"
#include "kqcore/base/io/IpInfo.h"
#include "kqcore/base/io/PacketAcceptor.h"
#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/plat/SharedPtr.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/base/plat/Timer.h"
#include "kqcore/base/rdr/PseudoRandomStream.h"
#include "libs/hosted/native/Stun.h"

namespace io {
class IpPacketAcceptor;
}
namespace plat {
class IntParameter;
class StringParameter;
}  // namespace plat

namespace hosted {

class TurnMux;

plat::IntParameter& turnRefreshIntervalOverrideParam();
plat::IntParameter& turnChannelRefreshIntervalParam();
plat::StringParameter& turnSkipSubnetsParam();

class TurnDgram : public io::Dgram, public io::PacketAcceptor, public plat::Timer::Callback {
 public:
  static constexpr uint16_t kFirstChannel = 0x4000;
  static constexpr int kMaxChannels = 16383;
  static constexpr int kChannelHeader = 4;

  class Channel : public plat::Timer::Callback {
   public:
    Channel(TurnDgram* owner, uint16_t number, const io::IpInfo& peer);
    ~Channel() override = default;
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    uint16_t number() const noexcept { return number_; }
    const io::IpInfo& peer() const noexcept { return peer_; }

    bool handleTimeout(plat::Timer* timer) override;
    // A new transaction, or the same one again; a retransmission past the
    // schedule removes (destroys) the channel.
    void sendChannelBind(bool retransmit);
    // False when the message is not of this channel's transaction. May
    // remove (destroy) the channel.
    bool handleResponse(const StunMessage& m);

   private:
    uint16_t number_;
    io::IpInfo peer_;
    TurnDgram* owner_;
    uint8_t transactionId_[kStunTransactionIdSize] = {};
    StunRetransmit retransmit_;
    uint32_t refreshSecs_;
    plat::Timer refreshTimer_;
    plat::Timer retransmitTimer_;
  };

  TurnDgram(plat::SharedPtr<TurnMux> mux, rdr::Bytes accessToken, const char* username,
            uint32_t lifetime, rdr::Bytes macKey, const io::IpInfo& localAddress,
            const io::IpInfo& relayedAddress, const char* serverName, int64_t bandwidth);
  // Releases a live allocation with LIFETIME 0 (sent once, unanswered).
  ~TurnDgram() override;

  // Binds a channel to the peer unless it has one or lies in a skipped
  // subnet. The peer's family must be the relayed address's. Throws
  // plat::Exception "TURN socket connected to another peer" once connected
  // and "Too many TURN channels" when the numbers are used up.
  void createChannel(const io::IpInfo& peer);
  // By address and port, or by address alone; null when missing, or
  // plat::Exception "No TURN channel for peer address %s" when asked.
  Channel* findChannel(const io::IpInfo& peer, bool throwIfMissing, bool addressOnly);
  // The ranges as one ChannelData message: at most 1496 bytes, else
  // rdr::OutStreamFull.
  void sendToChannel(Channel* channel, int count, const rdr::Bytes* ranges);
  // Keeps the peer's channel only and fixes the socket on the TURN server.
  // Throws "TURN socket already connected", or "No TURN channel for peer
  // address %s" (the other channels are gone by then).
  void connect(const io::IpInfo& peer);

  // Receives peer datagrams with the peer's address; null drops them.
  void setIpPacketAcceptor(io::IpPacketAcceptor* acceptor) noexcept { ipAcceptor_ = acceptor; }
  bool alive() const noexcept { return alive_; }
  bool connected() const noexcept { return connectedChannel_ != nullptr; }
  // The channel `connect` kept, or null.
  Channel* connectedChannel() const noexcept { return connectedChannel_; }
  rdr::Bytes accessToken() const noexcept {
    return rdr::Bytes{accessToken_.length(), accessToken_.data()};
  }
  // Bytes per second granted for the allocation; -1 for no limit.
  int64_t bandwidth() const noexcept { return bandwidth_; }
  const io::IpInfo& relayedAddress() const noexcept { return relayedAddress_; }
  const io::IpInfo& localAddress() const noexcept { return localAddress_; }
  const char* serverName() const noexcept { return serverName_.get(); }
  // Slots, empty ones included.
  int channelSlots() const noexcept { return int(channels_.size()); }
  const plat::SharedPtr<TurnMux>& mux() const noexcept { return mux_; }

  // Not alive: "TURN allocation lost"; not connected: "TURN socket not
  // connected".
  void send(int count, const rdr::Bytes* ranges) override;
  // Both throw plat::Exception "unsupported": data goes to the acceptor.
  std::optional<rdr::Bytes> receive() override;
  void setHandler(io::DgramHandler* handler) override;
  const char* peerEndpoint() override;
  const char* displayName() override { return displayText_.get(); }
  const char* resolvedPeerEndpoint() override { return peerEndpoint(); }
  const char* peerAddress() override;
  const char* myEndpoint() override { return endpointName_.c_str(); }
  int mtu() override;
  int maxRecvSize() override;
  void raiseMaxRecvSize(int size) override;
  void* attachment() override;
  void setAttachment(void* attachment) override;
  int64_t maxRate() override;

  void receivePacket(int length, const uint8_t* data) override;
  void receiveError(const plat::Exception& e) override;
  bool handleTimeout(plat::Timer* timer) override;

 private:
  friend class Channel;

  // Adds USERNAME, ACCESS-TOKEN and MESSAGE-INTEGRITY, logs, writes and
  // sends. Failures throw.
  void sendRequest(StunMessage& m);
  void newTransactionId(uint8_t* id);
  void sendRefresh(bool retransmit, bool release);
  void armRefresh(uint32_t lifetime);
  void allocationLost();
  void handleStun(int length, const uint8_t* data);
  void handleChannelData(int length, const uint8_t* data);
  void handleRefreshResponse(const StunMessage& m);
  void handleDataIndication(const StunMessage& m);
  void removeChannel(Channel* channel);

  plat::SharedPtr<TurnMux> mux_;
  plat::SecureString username_;
  plat::MBuf<unsigned char> accessToken_;
  plat::MBuf<unsigned char> macKey_;
  io::IpInfo localAddress_;
  io::IpInfo relayedAddress_;
  plat::String serverName_;
  plat::String endpointName_;
  plat::String displayText_;
  int64_t bandwidth_;
  io::IpPacketAcceptor* ipAcceptor_ = nullptr;
  rdr::PseudoRandomStream random_;
  bool alive_ = true;
  uint8_t refreshTransactionId_[kStunTransactionIdSize] = {};
  std::vector<std::unique_ptr<Channel>> channels_;
  Channel* connectedChannel_ = nullptr;
  StunRetransmit refreshRetransmit_;
  uint32_t refreshIntervalOverride_;
  plat::Timer refreshTimer_;
  plat::Timer retransmitTimer_;
  io::IpInfo lastPeer_;
};

}  // namespace hosted
