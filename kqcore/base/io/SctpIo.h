// One SCTP association over a port switch, presented as a connected byte
// stream: one input stream (SctpInStream) and one output stream
// (SctpOutStream) on stream 0. It makes the handshake actively (connect),
// is completed passively by SctpListener (startAccepted), or answers a
// simultaneous open; it checks its path with heartbeats and learns the path
// MTU with padded heartbeat probes; it ends by SHUTDOWN, by ABORT or on an
// error, which its readers and writers then meet.
//
// The association deletes itself once closed and told (the shutdown-complete
// notice); owners release it only through shutdown. Every handler call is
// made from a zero-delay timer, never from inside a packet. All entry points
// run on the thread of the switch's event loop.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kqcore/base/io/DgramSendQueue.h"
#include "kqcore/base/io/Io.h"
#include "kqcore/base/io/MtuModel.h"
#include "kqcore/base/io/PacketAcceptor.h"
#include "kqcore/base/io/SctpDebug.h"
#include "kqcore/base/io/SctpInStream.h"
#include "kqcore/base/io/SctpOutStream.h"
#include "kqcore/base/io/SctpStreamCallback.h"
#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/plat/SharedPtr.h"
#include "kqcore/base/plat/Timer.h"

namespace io {

class DgramSwitch;

class SctpIo : public Io,
               public plat::Timer::Callback,
               public PacketAcceptor,
               public SctpStreamCallback,
               public DgramSendQueue::Callback {
 public:
  class ProgressCallback {
   public:
    virtual ~ProgressCallback() = default;
    // An INIT ACK arrived.
    virtual void progress(SctpIo* io) = 0;
  };

  enum HeartbeatState : uint32_t {
    kProbeDue = 0,
    kProbeOutstanding = 1,
    kIdle = 2,
    kHeartbeatQueued = 3,
    kHeartbeatOutstanding = 4,
  };

  static constexpr int kInitTimeoutMs = 500;
  static constexpr uint32_t kMaxInitRetransmits = 5;
  static constexpr int kHeartbeatIntervalMs = 30000;
  static constexpr int kHeartbeatQueueMs = 1000;
  static constexpr int kProbeRetryMs = 500;
  static constexpr int kMaxErrors = 10;

  // The clock of every association (monotonic, 100-ns units); tests put in
  // their own before creating associations.
  using Clock = plat::Time (*)();
  static void setClock(Clock clock);
  static plat::Time clockNow();

  SctpIo(uint16_t localPort, uint16_t remotePort);
  ~SctpIo() override;

  // Active open; only in state CLOSED.
  void connect(const plat::SharedPtr<DgramSwitch>& sw, ProgressCallback* progress);
  // Passive open after a verified COOKIE ECHO (the COOKIE ACK is sent).
  void startAccepted(const plat::SharedPtr<DgramSwitch>& sw, uint32_t ownTag, uint32_t peerTag,
                     uint32_t peerRwnd, uint32_t ownInitialTsn, uint32_t peerInitialTsn,
                     plat::Time cookieCreated);
  // Path-MTU probing over the whole configured range (else the fallback
  // size only); set before the association starts.
  void setMtuProbing(bool on) { probing_ = on; }
  // The key of the cookies that made this association, so that a repeated
  // COOKIE ECHO (its COOKIE ACK lost) is answered again.
  void setCookieKey(const plat::MBuf<unsigned char>& key) { cookieKey_ = key; }
  // Lets the association's start-up lines nest under another trace.
  void setDebug(const SctpDebug& debug) { debug_ = debug; }

  // Io.
  void setHandler(IoHandler* handler, bool wantReadable) override;
  void shutdown(bool flush, bool tellHandler) override;
  void markReadable() override;
  Dgram* dgram() override;
  plat::SharedPtr<Dgram> createPortDgram(uint16_t localPort, uint16_t remotePort) override;
  void sendPacket(int count, const rdr::Bytes* ranges, uint64_t stable) override;
  void copyQueuedPackets() override { sendQueue_.copyStable(); }
  const char* displayName() override;
  const char* peerEndpoint() override;
  const char* resolvedPeerEndpoint() override;
  const char* peerAddress() override;
  const char* myEndpoint() override;
  void setTimeout(int) override {}

  // PacketAcceptor.
  void receivePacket(int length, const uint8_t* data) override;
  void receiveError(const plat::Exception& e) override;

  bool handleTimeout(plat::Timer* timer) override;
  void sendQueueFailed(const plat::Exception& e) override;

  // Connection transfer: the association's state, then the input and the
  // output stream's. readState needs an association made with ports 0, 0.
  void writeState(rdr::OutStream& os);
  void readState(rdr::InStream& is);
  // Takes the switch (releasing any other) and registers the port pair.
  void setDgram(const plat::SharedPtr<DgramSwitch>& sw);
  // From now on no SHUTDOWN, SHUTDOWN ACK or ABORT is sent; shutdown frees
  // the port pair at once and sends nothing. Off again when a transfer fell
  // through before it was accepted.
  void setTransferred(bool on = true) { transferred_ = on; }
  // While held (its state is with a receiver that has not decided yet)
  // nothing goes out, as though every packet were lost on the way, so that
  // the state written stays what the peer has seen. Released, it carries
  // on where it was.
  void setHeld(bool on) {
    if (on) flushQueued();
    held_ = on;
  }
  bool held() const { return held_; }

  // SctpStreamCallback.
  SctpState state() override { return state_; }
  int mtu() override { return mtu_.min; }
  plat::Time now() override { return clockNow(); }
  void startPacket(SctpPacketWriter& packet) override;
  uint32_t peerTag() override { return peerTag_; }
  SctpDebug& debug() override { return debug_; }
  void transportError(const plat::Exception& e) override;
  void failTimedOut() override;
  void rethrowError() override;
  void markWritable() override;
  int& errorCount() override { return errorCount_; }
  SctpInStream* inStream() override { return &in_; }
  void addPendingHeartbeat(SctpPacketWriter& packet, int room) override;
  bool bundleHeartbeat(SctpPacketWriter& packet, int room);

  // For owners and tests.
  static const char* stateName(SctpState state);
  const plat::Exception* storedError() const { return error_.get(); }
  uint32_t ownTag() const { return ownTag_; }
  uint32_t ownInitialTsn() const { return ownInitialTsn_; }
  uint16_t localPort() const { return localPort_; }
  uint16_t remotePort() const { return remotePort_; }
  uint32_t heartbeatState() const { return hbState_; }
  bool upNotified() const { return upNotified_; }
  bool readWanted() const { return readWanted_; }
  IoHandler* handler() const { return handler_; }
  bool transferred() const { return transferred_; }
  const MtuModel& mtuModel() const { return mtu_; }
  SctpInStream& input() { return in_; }
  SctpOutStream& output() { return out_; }
  // Live associations of the process.
  static size_t liveCount();

 private:
  enum class Walk { Next, EndWalk, EndPacket };

  void log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void setState(SctpState s);
  void takeSwitch(const plat::SharedPtr<DgramSwitch>& sw);
  void send(SctpPacketWriter& packet);
  // Sends the streams' queued packets now, as far as the transport takes them.
  void flushQueued();
  int packetMtu() const;
  bool canNotify() const;

  // Handshake.
  void sendInit();
  void handleInitTimer(bool cookie);
  Walk onInit(SctpChunkView c);
  Walk onInitAck(SctpChunkView c);
  Walk onCookieEcho(SctpChunkView c, uint32_t tag);
  Walk onCookieAck();
  void established();

  // Heartbeat and path MTU.
  void startMtu();
  void startHeartbeat();
  void sendProbe();
  void probeFailed(int size, bool definite);
  void heartbeatTimer();
  void writeHeartbeatInfo(uint8_t* info, int probeSize);
  void onHeartbeat(SctpChunkView c);
  void onHeartbeatAck(SctpChunkView c);
  int heartbeatTimeoutMs();

  // Shutdown, abort and errors.
  void sendAbort(const char* reason);
  void shutdownStep();
  void sendShutdownPacket(bool ack);
  void shutdownRetransmit();
  void shutdownGuard();
  void onShutdown(SctpChunkView c);
  void onShutdownAck();
  void onShutdownComplete();
  void onAbort(SctpChunkView c);
  void sendUnrecognized(SctpChunkView c);
  void sendCookieWhileShuttingDown();
  void closeWithError(const plat::Exception& e);
  void closeTimedOut(const char* text);
  void stopTimers();
  void shutdownComplete();

  Walk dispatch(SctpChunkView c, uint32_t tag, int& dataChunks, bool& accepted, bool& immediate);
  void runReadable();
  void runWritable();

  SctpState state_ = SctpState::Closed;
  uint32_t hbState_ = kIdle;
  int errorCount_ = 0;
  bool upNotified_ = false;
  std::unique_ptr<plat::Exception> error_;
  uint16_t localPort_, remotePort_;
  uint32_t ownTag_ = 0, peerTag_ = 0, ownInitialTsn_ = 0;
  uint32_t initRetransmits_ = 0;
  plat::MBuf<unsigned char> cookieKey_;
  std::vector<uint8_t> cookie_;
  plat::Time initSentTime_ = 0;
  plat::Timer initTimer_, cookieTimer_, shutdownTimer_, guardTimer_, heartbeatTimer_;
  plat::Timer completeNotice_, readableNotice_, writableNotice_;
  MtuModel mtu_;
  int outstandingProbe_ = 0;
  bool probing_ = false;
  IoHandler* handler_ = nullptr;
  bool readWanted_ = false;
  bool localShutdown_ = false;
  SctpDebug debug_;
  int logLevel_;
  SctpInStream in_;
  SctpOutStream out_;
  plat::SharedPtr<DgramSwitch> switch_;
  plat::SharedPtr<Dgram> dgram_;
  // The streams' packets, sent in batches; declared after dgram_, so that it
  // is destroyed before the transport it sends on.
  DgramSendQueue sendQueue_{this};
  ProgressCallback* progress_ = nullptr;
  bool transferred_ = false;
  bool held_ = false;
};

}  // namespace io
