// The connectivity checks of a brokered peer-to-peer attempt, and the
// datagram path they find. Every local candidate (sender) is paired with
// every remote candidate of its family; authenticated check requests go out
// over the pairs at a paced rate, the viewer's checks are answered, checks
// from unknown source addresses add remotes, and the pair the viewer
// activates becomes the path. From then on the object is the io::Dgram and
// io::DgramSwitch of that path: a datagram from the active pair whose port
// header matches a registered acceptor goes to it, everything else is taken
// as a check message.
//
// A check message is one datagram: 0x32, a type (0 request, 1 reply,
// 2 request and reply), a body of 17 or 34 bytes (a 16-byte pair id and a
// flag byte per part), then the first 16 bytes of an HMAC-SHA-256 over all
// before it, keyed with 64 bytes of HKDF-SHA-256 of the sending side's
// secret and the salt of IceCheckLabel.h. Anything else is dropped without
// a word.
//
// Parameters `_HostedIceHandshakes` (extra passes, and the scale of the wait
// for activation) and `_HostedIceInterval` (ms between two requests) are
// read each time they are used. Log source "IceDgram". Main thread only.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "kqcore/base/io/Dgram.h"
#include "kqcore/base/io/PacketAcceptor.h"
#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/plat/SharedPtr.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/base/plat/Timer.h"
#include "libs/hosted/IceSender.h"

namespace plat {
class IntParameter;
}

namespace hosted {

plat::IntParameter& iceHandshakesParam();
plat::IntParameter& iceIntervalParam();

// The switch comes first: its dgram() then needs no this-adjusting thunk,
// on which the compiler misreads the shared handle's links.
class IceDgram : public io::DgramSwitch,
                 public io::Dgram,
                 public plat::Timer::Callback,
                 public IceSender::Handler {
 public:
  enum PairState : uint32_t {
    PAIR_NEW = 0,
    PAIR_REQUESTED = 1,
    PAIR_ANSWERED = 2,
    PAIR_ESTABLISHED = 3,
  };
  enum : uint8_t { CHECK_REQUEST = 0, CHECK_REPLY = 1, CHECK_REQUEST_REPLY = 2 };
  static constexpr uint8_t kMarker = 0x32;
  static constexpr int kIdLength = 16;
  static constexpr int kMacLength = 16;
  static constexpr int kMaxRemotes = 20;
  static constexpr int kStartDelayMs = 75;
  static constexpr int kPassMs = 500;
  static constexpr int kSettleMs = 1500;

  struct Pair {
    Pair(IceDgram* owner, const plat::SharedPtr<IceSender>& sender,
         const plat::SharedPtr<IceRemote>& remote, int senderIndex, int remoteIndex);

    plat::SharedPtr<IceSender> sender;
    plat::SharedPtr<IceRemote> remote;
    int rank;
    int subRank;
    int senderIndex;
    uint32_t state = PAIR_NEW;
    bool sentThisPass = false;
    bool activated = false;
    IceDgram* owner;
    uint8_t id[kIdLength];
  };
  using PairPtr = plat::SharedPtr<Pair>;

  // `myEndpoint` is copied (may be null). Nothing runs until start.
  IceDgram(const char* myEndpoint, bool learnPeerAddresses, IceHandler* handler);
  ~IceDgram() override;

  // Pairs the candidates and starts the checks; the secrets are copied
  // (`localSecret` keys what this side sends, `peerSecret` what it accepts).
  // Once per object.
  void start(const std::vector<plat::SharedPtr<IceSender>>& senders,
             const std::vector<plat::SharedPtr<IceRemote>>& remotes, rdr::Bytes localSecret,
             rdr::Bytes peerSecret);
  // Each text replaces the current one only when it differs (null allowed).
  void setNames(const char* peerEndpoint, const char* peerAddress);
  // Ends the checks for good; the active pair and the acceptors stay.
  void shutdown();

  // Null (empty) while no pair is active.
  const char* activePeerName();
  const char* activeVia();
  const char* activeTo();
  rdr::Bytes activeRelayToken();
  // Whether the active sender's socket does path-MTU discovery (false
  // without an active pair).
  bool activePmtuDiscovery();

  // For the owner's and the tests' eyes.
  const std::vector<PairPtr>& checking() const { return checking_; }
  const std::vector<PairPtr>& exchanged() const { return exchanged_; }
  const PairPtr& active() const { return active_; }
  const std::vector<plat::SharedPtr<IceRemote>>& remotes() const { return remotes_; }
  bool stopped() const { return stopped_; }

  // io::Dgram over the active pair. send without one throws
  // plat::AssertionFail "active.get()"; while the settle timer runs its
  // failures are swallowed. receive and setHandler throw "unsupported".
  void send(int count, const rdr::Bytes* ranges) override;
  // The same for a batch (one system call where the sender can).
  int sendBatch(int count, const io::DgramOut* dgrams) override;
  std::optional<rdr::Bytes> receive() override;
  void setHandler(io::DgramHandler* handler) override;
  const char* displayName() override { return peerEndpoint(); }
  const char* peerEndpoint() override { return peerEndpoint_.c_str(); }
  const char* resolvedPeerEndpoint() override { return peerEndpoint(); }
  const char* peerAddress() override { return peerAddress_.c_str(); }
  const char* myEndpoint() override { return myEndpoint_.c_str(); }
  int mtu() override;
  int maxRecvSize() override { return int(maxRecvSize_); }
  void raiseMaxRecvSize(int size) override;
  void* attachment() override { return attachment_; }
  void setAttachment(void* attachment) override { attachment_ = attachment; }
  int64_t maxRate() override;

  // io::DgramSwitch. Another acceptor for a taken key is a fatal assertion.
  void registerAcceptor(io::PacketAcceptor* acceptor, uint16_t localPort, uint16_t remotePort,
                        bool add) override;
  // A handle on this object's datagram side that stays safe to hold after
  // the object has gone (its sends then throw).
  plat::SharedPtr<io::Dgram> dgram() override;

  bool handleTimeout(plat::Timer* timer) override;

  void received(IceSender* sender, int length, const uint8_t* data,
                const plat::SharedPtr<IceRemote>& source) override;
  void mtuExceeded(IceSender* sender, const plat::Exception& e) override;
  void senderError(IceSender* sender, const plat::Exception& e) override;

 private:
  class View;

  // A check message received, its parts split out.
  struct Check {
    uint8_t type;
    const uint8_t* requestId = nullptr;
    bool requestActive = false;
    const uint8_t* replyId = nullptr;
    bool replyActivated = false;
  };

  void pace();
  bool parseCheck(int length, const uint8_t* data, Check* check);
  void learn(const plat::SharedPtr<IceRemote>& source);
  PairPtr findPair(IceSender* sender, IceRemote* source);
  void handleRequest(const PairPtr& pair, const uint8_t* id, bool active);
  void handleReply(const PairPtr& pair, const uint8_t* id, bool activated);
  void sendCheck(const PairPtr& pair, uint8_t type, const uint8_t* replyId, bool replyFlag);
  void established(const PairPtr& pair);
  bool activate(const PairPtr& pair);
  void clearAfterError(IceSender* sender, IceRemote* remote, const plat::Exception& e);
  void exhausted();
  void fail(const char* text);
  void sortChecking();
  void toAcceptors(const plat::Exception& e);

  plat::String peerEndpoint_, peerAddress_;
  plat::String myEndpoint_;
  bool learnPeerAddresses_;
  IceHandler* handler_;
  plat::MBuf<unsigned char> localSecret_, peerSecret_;
  // The MAC keys derived from the secrets.
  plat::MBuf<unsigned char> sendKey_, checkKey_;
  std::vector<PairPtr> checking_;
  std::vector<PairPtr> exchanged_;
  PairPtr active_;
  std::vector<plat::SharedPtr<IceRemote>> remotes_;
  plat::Timer checkTimer_, activationTimer_, settleTimer_;
  int passes_ = 0;
  bool stopped_ = false;
  // Key: remote port << 16 | local port.
  std::map<uint32_t, io::PacketAcceptor*> pas_;
  uint32_t maxRecvSize_ = 0;
  void* attachment_ = nullptr;
  View* view_;
  plat::SharedPtr<io::Dgram> viewHandle_;
};

}  // namespace hosted
