/*
 * Exchanges datagrams with peers through an existing TURN allocation, whose server is reached over
 * a shared TurnMux. Callers first create channels to candidate peers, then connect to one of them,
 * which drops the others, and only then send. Incoming packets arrive in receivePacket, which
 * tells STUN messages from channel data and passes payloads to ipAcceptor_. Timers keep the
 * allocation and the channel bindings refreshed and repeat unanswered requests with the same
 * transaction id. Once the allocation is lost, alive_ stays false and send throws.
 */
#include "libs/hosted/native/TurnDgram.h"

#include <climits>
#include <cstring>

#include "kqcore/base/crypto/RandomStream.h"
#include "kqcore/base/io/IpPacketAcceptor.h"
#include "kqcore/base/io/NetMask.h"
#include "kqcore/base/io/UdpDgram.h"
#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/ConfigParameter.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/base/rdr/Exceptions.h"
#include "kqcore/base/rdr/FixedMemOutStream.h"
#include "libs/hosted/native/TurnMux.h"

namespace hosted {

namespace {

// A function-local static, so it can be used during static initialisation, as SkipSubnets::load
// may do through the eager instance below.
plat::LogSrc& turnLog() {
  static plat::LogSrc log("TurnDgram");
  return log;
}

// The peers no channel is made for, from `_TurnSkipSubnets`, kept up to
// date with the setting.
class SkipSubnets : public plat::ParameterChangedCallback {
 public:
  // Never deleted, because the object stays registered as the setting's callback.
  static SkipSubnets& instance() {
    static SkipSubnets* s = new SkipSubnets;
    return *s;
  }
  void parameterChanged(plat::ConfigParameter*, int) override { load(); }
  bool matches(const char* addressText) const {
    for (const io::NetMask& m : masks_)
      if (m.matches(addressText)) return true;
    return false;
  }

 private:
  SkipSubnets() {
    turnSkipSubnetsParam().addCallback(this);
    load();
  }
  // Rebuilds the whole list, so subnets no longer in the setting disappear. The text is split in a
  // copy, leaving the parameter's own string alone. A piece that is no netmask is logged and
  // skipped, and the rest still count.
  void load() {
    masks_.clear();
    plat::String value(turnSkipSubnetsParam().c_str());
    char* cursor = value.data();
    while (char* piece = cursor ? plat::strTok(&cursor, ',', true) : nullptr) {
      try {
        masks_.emplace_back(piece);
      } catch (plat::Exception&) {
        turnLog().info("Ignoring bad netmask '%s'", piece);
      }
    }
  }
  std::vector<io::NetMask> masks_;
};

// These three create the parameters during static initialisation instead of at first use. The
// pointers themselves are not read.
[[maybe_unused]] SkipSubnets* const eagerSkipSubnets = &SkipSubnets::instance();
[[maybe_unused]] plat::IntParameter* const eagerOverride = &turnRefreshIntervalOverrideParam();
[[maybe_unused]] plat::IntParameter* const eagerChannelRefresh = &turnChannelRefreshIntervalParam();

// Clamps instead of overflowing: 2147483 seconds still fit as 2147483000 ms, while 2147484 would
// exceed INT_MAX, 2147483647.
int secsToMs(uint32_t secs) {
  return secs >= 2147484 ? INT_MAX : int(secs * 1000);
}

// Draws the two halves in separate statements, so the first number read is always the upper half.
uint64_t randomSeed() {
  crypto::RandomStream r;
  uint64_t seed = uint64_t(r.readU32()) << 32;
  return seed | r.readU32();
}

// `transactionId` must point at 12 bytes. The caller owns the id and passes the same one for a
// retransmission, so an answer to either copy matches.
StunMessage requestOf(uint32_t method, const uint8_t* transactionId) {
  StunMessage m;
  m.method = method;
  m.clazz = StunMessage::Request;
  std::memcpy(m.transactionId, transactionId, kStunTransactionIdSize);
  return m;
}

// A view only: the buffer must outlive the result and must not be changed meanwhile.
rdr::Bytes bytesOf(const plat::MBuf<unsigned char>& b) {
  return rdr::Bytes{b.length(), b.data()};
}

}  // namespace

// The default 0 means no override, and armRefresh then works from the lifetime the server granted.
plat::IntParameter& turnRefreshIntervalOverrideParam() {
  static plat::IntParameter p("_TurnRefreshIntervalOverrideSecs", "", 0, false, nullptr, 0,
                              INT_MAX);
  return p;
}

// Each channel takes this value when it is constructed, so a change affects later channels only.
// The minimum of 1 rules out an interval of zero.
plat::IntParameter& turnChannelRefreshIntervalParam() {
  static plat::IntParameter p("_TurnChannelRefreshIntervalSecs", "", 300, false, nullptr, 1,
                              INT_MAX);
  return p;
}

plat::StringParameter& turnSkipSubnetsParam() {
  static plat::StringParameter p("_TurnSkipSubnets", "",
                                 "0.0.0.0/8,127.0.0.0/8,10.0.0.0/8,172.16.0.0/12,192.168.0.0/"
                                 "16,169.254.0.0/16,224.0.0.0/4");
  return p;
}

// ---- Channel ----

TurnDgram::Channel::Channel(TurnDgram* owner, uint16_t number, const io::IpInfo& peer)
    : number_(number),
      peer_(peer),
      owner_(owner),
      refreshSecs_(uint32_t(turnChannelRefreshIntervalParam().getValue())),
      refreshTimer_(this),
      retransmitTimer_(this) {}

// The refresh timer begins a new transaction, the retransmission timer continues the current one.
// The channel may be gone when sendChannelBind returns, so no member may be touched after it.
bool TurnDgram::Channel::handleTimeout(plat::Timer* timer) {
  sendChannelBind(timer == &retransmitTimer_);
  return false;
}

// Sends a ChannelBind, both to create the binding and to refresh it. A send that throws is only
// logged and the timer is started all the same, so a passing network error costs one attempt and
// not the channel.
void TurnDgram::Channel::sendChannelBind(bool retransmit) {
  if (!retransmit) {
    owner_->newTransactionId(transactionId_);
  } else if (retransmit_.expired()) {
    turnLog().error("ChannelBind timed out for channel %hu", number_);
    // Destroys this object, so the return must follow at once.
    owner_->removeChannel(this);
    return;
  }
  try {
    StunMessage m = requestOf(kStunChannelBind, transactionId_);
    m.addNumber(kStunAttrChannelNumber, number_);
    m.addAddress(kStunAttrXorPeerAddress, peer_);
    owner_->sendRequest(m);
  } catch (plat::Exception& e) {
    turnLog().info("Failed to send ChannelBind request: %s", e.str());
  }
  retransmitTimer_.start(int(retransmit ? retransmit_.next() : retransmit_.start()));
}

// Returns true when the transaction id is this channel's, whatever the outcome, which ends the
// search in handleStun. An error response destroys the channel, so nothing after removeChannel may
// use members.
bool TurnDgram::Channel::handleResponse(const StunMessage& m) {
  if (std::memcmp(m.transactionId, transactionId_, kStunTransactionIdSize) != 0) return false;
  retransmitTimer_.stop();
  if (m.clazz == StunMessage::ErrorResponse) {
    if (m.checkErrorResponse(turnLog())) {
      turnLog().error("Received error response attempting ChannelBind to %s", peer_.addressText());
      owner_->removeChannel(this);
    }
  } else if (m.clazz == StunMessage::SuccessResponse) {
    StunAttrSlot mac{kStunAttrMessageIntegrity};
    if (!m.matchAttributes({&mac}))
      turnLog().debug("Invalid ChannelBind success response");
    else
      refreshTimer_.start(secsToMs(refreshSecs_));
  } else {
    turnLog().verbose("Received unexpected message class");
  }
  return true;
}

// ---- TurnDgram ----

TurnDgram::TurnDgram(plat::SharedPtr<TurnMux> mux, rdr::Bytes accessToken, const char* username,
                     uint32_t lifetime, rdr::Bytes macKey, const io::IpInfo& localAddress,
                     const io::IpInfo& relayedAddress, const char* serverName, int64_t bandwidth)
    : mux_(std::move(mux)),
      username_(username),
      accessToken_(accessToken.data, accessToken.length, true),
      macKey_(macKey.data, macKey.length, true),
      localAddress_(localAddress),
      relayedAddress_(relayedAddress),
      serverName_(serverName),
      bandwidth_(bandwidth),
      random_(randomSeed(), false),
      refreshIntervalOverride_(uint32_t(turnRefreshIntervalOverrideParam().getValue())),
      refreshTimer_(this),
      retransmitTimer_(this) {
  endpointName_ =
      plat::String::format("%s (via %s)", localAddress_.endpointText(), mux_->serverEndpointText());
  mux_->setPacketAcceptor(this);
  armRefresh(lifetime);
}

// The release goes out first, while the mux still serves this object, and is skipped if the
// allocation is already lost. Then the mux is told to deliver nothing more here. connectedChannel_
// points into channels_, so it is cleared before they are destroyed.
TurnDgram::~TurnDgram() {
  if (alive_) sendRefresh(false, true);
  mux_->setPacketAcceptor(nullptr);
  connectedChannel_ = nullptr;
  channels_.clear();
}

// Refreshes at half the lifetime, leaving the other half for retransmissions: 600 seconds give a
// refresh after 300, or 300000 ms. A nonzero override replaces this whatever the lifetime.
void TurnDgram::armRefresh(uint32_t lifetime) {
  refreshTimer_.start(secsToMs(refreshIntervalOverride_ ? refreshIntervalOverride_ : lifetime / 2));
}

// Fills the 12 bytes with three random 32-bit numbers. Their byte order does not matter, as ids
// are only compared for equality.
void TurnDgram::newTransactionId(uint8_t* id) {
  for (int i = 0; i < kStunTransactionIdSize; i += 4) {
    uint32_t v = random_.readU32();
    std::memcpy(id + i, &v, 4);
  }
}

// Completes the caller's message with the credentials. MESSAGE-INTEGRITY must be added last, since
// it covers what stands before it. Throws when the message does not fit the buffer; both callers
// catch that.
void TurnDgram::sendRequest(StunMessage& m) {
  m.addBytes(kStunAttrUsername, plat::strLen(username_.c_str()), username_.c_str());
  m.addBytes(kStunAttrAccessToken, accessToken_.length(), accessToken_.data());
  m.addAttribute(kStunAttrMessageIntegrity);
  m.dump(turnLog(), plat::LogSrc::kVerbose, "Sending");
  uint8_t buf[kStunMaxMessage];
  StunWriter w(buf, sizeof buf);
  w.writeMessage(m, bytesOf(macKey_));
  mux_->sendToServer(w.length(), buf);
}

// With `release` a LIFETIME of 0 asks the server to end the allocation; otherwise the attribute is
// left out and the server chooses. When the retransmissions are used up, alive_ becomes false and
// no timer is started again.
void TurnDgram::sendRefresh(bool retransmit, bool release) {
  if (!retransmit) {
    newTransactionId(refreshTransactionId_);
  } else if (refreshRetransmit_.expired()) {
    turnLog().error("Refresh timed out, allocation lost");
    alive_ = false;
    return;
  }
  try {
    StunMessage m = requestOf(kStunRefresh, refreshTransactionId_);
    if (release) m.addNumber(kStunAttrLifetime, 0);
    sendRequest(m);
  } catch (plat::Exception& e) {
    turnLog().info("Failed to send Refresh request: %s", e.str());
  }
  retransmitTimer_.start(int(retransmit ? refreshRetransmit_.next() : refreshRetransmit_.start()));
}

bool TurnDgram::handleTimeout(plat::Timer* timer) {
  sendRefresh(timer == &retransmitTimer_, false);
  return false;
}

void TurnDgram::allocationLost() {
  turnLog().info("Refresh errored or returned 0 lifetime, allocation lost");
  alive_ = false;
}

// Does nothing for a peer in a skipped subnet or one that has a channel already, even when
// connected. Other peers throw once connected or when the slots are used up. The first ChannelBind
// is sent before this returns.
void TurnDgram::createChannel(const io::IpInfo& peerAddr) {
  const io::IpInfo& relayedAddr = relayedAddress_;
  PLAT_ASSERT(peerAddr.family() == relayedAddr.family());
  if (SkipSubnets::instance().matches(peerAddr.addressText())) {
    turnLog().debug("Skipping createChannel to peer %s in invalid subnet", peerAddr.addressText());
    return;
  }
  if (findChannel(peerAddr, false, false)) return;
  if (connectedChannel_) throw plat::Exception("TURN socket connected to another peer");
  if (int(channels_.size()) >= kMaxChannels) throw plat::Exception("Too many TURN channels");
  // The number follows from the position in channels_. Removed channels leave an empty slot
  // behind, so a number is not used twice and kMaxChannels limits the channels ever created.
  uint16_t number = uint16_t(kFirstChannel + channels_.size());
  channels_.push_back(std::make_unique<Channel>(this, number, peerAddr));
  channels_.back()->sendChannelBind(false);
}

// Empty slots are passed over. With `addressOnly` the port is ignored, so a peer that sends from
// another port is still found.
TurnDgram::Channel* TurnDgram::findChannel(const io::IpInfo& peer, bool throwIfMissing,
                                           bool addressOnly) {
  for (const std::unique_ptr<Channel>& c : channels_) {
    if (c && (addressOnly ? c->peer().sameAddress(peer) : c->peer() == peer)) return c.get();
  }
  if (throwIfMissing)
    throw plat::Exception(0, "No TURN channel for peer address %s", peer.endpointText());
  return nullptr;
}

void TurnDgram::removeChannel(Channel* channel) {
  if (channel == connectedChannel_) {
    connectedChannel_ = nullptr;
    displayText_ = plat::String();
  }
  // Empties the slot but keeps it: erasing would shift later channels away from the index their
  // number stands for. The channel is destroyed here, so callers must not use it afterwards.
  channels_[channel->number() - kFirstChannel].reset();
}

void TurnDgram::sendToChannel(Channel* channel, int count, const rdr::Bytes* ranges) {
  uint8_t buf[kStunMaxMessage];
  rdr::FixedMemOutStream os(buf, sizeof buf);
  os.writeU16(channel->number());
  // A placeholder for the length, which is known only after the ranges are written. It is filled
  // in below, high byte first: 300 bytes become 0x01 and 0x2C.
  os.writeU16(0);
  for (int i = 0; i < count; i++)
    if (ranges[i].length > 0) os.writeBytes(ranges[i].data, ranges[i].length);
  int dataLen = os.length() - kChannelHeader;
  buf[2] = uint8_t(dataLen >> 8);
  buf[3] = uint8_t(dataLen);
  mux_->sendToServer(os.length(), buf);
}

void TurnDgram::connect(const io::IpInfo& peer) {
  if (connectedChannel_) throw plat::Exception("TURN socket already connected");
  for (std::unique_ptr<Channel>& c : channels_) {
    if (!c) continue;
    // Only the matching channel survives. The slots of the others stay, so the kept channel's
    // number still leads to its index.
    if (!connectedChannel_ && c->peer() == peer)
      connectedChannel_ = c.get();
    else
      c.reset();
  }
  if (!connectedChannel_)
    throw plat::Exception(0, "No TURN channel for peer address %s", peer.endpointText());
  mux_->connectToTurnServer();
  displayText_ = peer.describe("UDP");
}

void TurnDgram::send(int count, const rdr::Bytes* ranges) {
  if (!alive_) throw plat::Exception("TURN allocation lost");
  if (!connectedChannel_) throw plat::Exception("TURN socket not connected");
  sendToChannel(connectedChannel_, count, ranges);
}

std::optional<rdr::Bytes> TurnDgram::receive() {
  throw plat::Exception("unsupported");
}

void TurnDgram::setHandler(io::DgramHandler*) {
  throw plat::Exception("unsupported");
}

// Null before connect, and again after the connected channel has been removed.
const char* TurnDgram::peerEndpoint() {
  return connectedChannel_ ? connectedChannel_->peer().endpointText() : nullptr;
}

const char* TurnDgram::peerAddress() {
  return connectedChannel_ ? connectedChannel_->peer().addressText() : nullptr;
}

// Capped because sendToChannel builds header and payload in a buffer of kStunMaxMessage. Returns 0
// when no room for payload remains.
int TurnDgram::mtu() {
  int m = mux_->socket()->mtu();
  if (m > kStunMaxMessage) m = kStunMaxMessage;
  return m > kChannelHeader ? m - kChannelHeader : 0;
}

int TurnDgram::maxRecvSize() {
  int m = mux_->socket()->maxRecvSize();
  return m > kChannelHeader ? m - kChannelHeader : 0;
}

void TurnDgram::raiseMaxRecvSize(int size) {
  // The header is added because the socket receives it along with the payload; maxRecvSize takes
  // it off again.
  mux_->socket()->raiseMaxRecvSize(size + kChannelHeader);
}

void* TurnDgram::attachment() {
  return mux_->socket()->attachment();
}

void TurnDgram::setAttachment(void* attachment) {
  mux_->socket()->setAttachment(attachment);
}

int64_t TurnDgram::maxRate() {
  // A path too small for any payload leaves the rate as it is.
  return io::rateLessHeaders(bandwidth_, mtu(), kChannelHeader);
}

void TurnDgram::receivePacket(int length, const uint8_t* data) {
  if (length <= 0) return;
  try {
    // The two highest bits of the first byte tell the formats apart: STUN messages have 00,
    // channel numbers from 0x4000 to 0x7FFF have 01. Exceptions of the handlers are logged here
    // and do not reach the mux.
    switch (data[0] >> 6) {
      case 0:
        handleStun(length, data);
        break;
      case 1:
        handleChannelData(length, data);
        break;
      default:
        turnLog().debug("Received unexpected packet type %u", unsigned(data[0] >> 6));
        break;
    }
  } catch (plat::Exception& e) {
    turnLog().error("Read error from acceptor: %s", e.str());
  }
}

void TurnDgram::receiveError(const plat::Exception& e) {
  if (ipAcceptor_) ipAcceptor_->receiveError(e);
}

void TurnDgram::handleChannelData(int length, const uint8_t* data) {
  if (length < kChannelHeader) return;
  // Clearing bit 0x4000 turns the channel number into its slot, 0x4003 into 3. The index comes
  // from the network, so it is checked against the list, and the slot may be empty.
  unsigned index = unsigned(data[0] << 8 | data[1]) & ~0x4000u;
  if (index >= channels_.size() || !channels_[index] || !ipAcceptor_) return;
  int dataLen = data[2] << 8 | data[3];
  // Drops a packet that claims more data than it has. Extra bytes behind the data, such as
  // padding, are accepted and not passed on.
  if (dataLen + kChannelHeader > length) return;
  ipAcceptor_->receivePacket(dataLen, data + kChannelHeader, channels_[index]->peer());
}

void TurnDgram::handleStun(int length, const uint8_t* data) {
  StunMessage m;
  m.parse(length, data, bytesOf(macKey_));
  if (!m.valid) return;
  m.dump(turnLog(), plat::LogSrc::kVerbose, "Received");
  if (m.method == kStunChannelBind) {
    // A response does not name its channel, so each one compares the transaction id until one
    // claims it. A channel may remove itself in the call; its slot stays, so the index remains
    // good.
    for (size_t i = 0; i < channels_.size(); i++)
      if (channels_[i] && channels_[i]->handleResponse(m)) break;
  } else if (m.method == kStunData && m.clazz == StunMessage::Indication) {
    handleDataIndication(m);
  } else if (m.method == kStunRefresh) {
    handleRefreshResponse(m);
  } else {
    turnLog().debug("Received unexpected STUN message");
  }
}

void TurnDgram::handleRefreshResponse(const StunMessage& m) {
  // Ignores an answer to an earlier refresh, which must not stop the timer of the current one.
  if (std::memcmp(m.transactionId, refreshTransactionId_, kStunTransactionIdSize) != 0) return;
  retransmitTimer_.stop();
  if (m.clazz == StunMessage::ErrorResponse) {
    if (m.checkErrorResponse(turnLog())) allocationLost();
  } else if (m.clazz == StunMessage::SuccessResponse) {
    StunAttrSlot lifetime{kStunAttrLifetime, nullptr, true};
    StunAttrSlot mac{kStunAttrMessageIntegrity};
    if (!m.matchAttributes({&lifetime, &mac})) {
      turnLog().debug("Invalid Refresh success response");
      return;
    }
    // A success response without LIFETIME counts as 300 seconds. Zero means the allocation has
    // ended, and a value above INT_MAX is treated the same way.
    uint32_t secs = lifetime.attribute ? lifetime.attribute->number : 300;
    if (secs == 0 || secs > uint32_t(INT_MAX))
      allocationLost();
    else
      armRefresh(secs);
  } else {
    turnLog().verbose("Received unexpected message class");
  }
}

// Carries peer data that does not come over a channel, and is of use only until connect has picked
// a peer. The payload points into the received datagram, so the acceptor must use it during the
// call.
void TurnDgram::handleDataIndication(const StunMessage& m) {
  if (connectedChannel_) return;
  StunAttrSlot peer{kStunAttrXorPeerAddress};
  StunAttrSlot data{kStunAttrData};
  if (!m.matchAttributes({&peer, &data})) {
    turnLog().debug("Invalid Data indication");
    return;
  }
  if (!ipAcceptor_) return;
  ipInfoFromStunAddress(lastPeer_, *peer.attribute);
  // Compared by address alone, so data from a known host passes even from an unexpected port. The
  // acceptor gets the real port in lastPeer_.
  if (!findChannel(lastPeer_, false, true)) return;
  ipAcceptor_->receivePacket(data.attribute->bytes.length, data.attribute->bytes.data, lastPeer_);
}

}  // namespace hosted
