// The sending half of an SCTP association: bytes written by the user become
// DATA chunks on stream 0, kept until the peer acknowledges them, sent under
// the congestion model's window and pacing and the peer's receive window,
// retransmitted after three miss indications or when the retransmission
// timer (T3) expires.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "kqcore/base/io/BbrCallback.h"
#include "kqcore/base/io/CongestionModel.h"
#include "kqcore/base/io/RtoModel.h"
#include "kqcore/base/io/SctpChunks.h"
#include "kqcore/base/io/SctpStreamCallback.h"
#include "kqcore/base/plat/Timer.h"
#include "kqcore/base/rdr/OutStream.h"

namespace io {

class SctpOutStream : public rdr::OutStream, public plat::Timer::Callback, public BbrCallback {
 public:
  static constexpr int kWindowSize = 16384;
  static constexpr uint32_t kWritableLimit = 1048576;
  static constexpr uint32_t kMaxPeerRwnd = 8388608;
  // Allowance for a peer that delays its SACK when one packet is in flight.
  static constexpr int kProbeSackDelayMs = 200;
  // Builds the congestion model that drives this stream.
  using ModelFactory = std::function<std::unique_ptr<CongestionModel>(BbrCallback*)>;

  SctpOutStream(SctpStreamCallback* owner, const ModelFactory& makeModel);
  ~SctpOutStream() override;

  // rdr::OutStream.
  int length() override;
  void flush() override;
  int bytesBuffered() override { return int(counters_[kUnsent]); }
  int spaceAvailable() override;
  bool shutdownWrite() override { return false; }
  int overrun(int itemSize, int nItems) override;

  // The handshake gave the peer's window and our initial TSN.
  void start(uint32_t peerRwnd, uint32_t initialTsn, plat::Time initSentTime);
  void handleSack(SctpChunkView chunk);
  void handleShutdownTsn(uint32_t cumTsn);
  void discardUnsent();
  // The association closed: no retransmission timer, nothing more sent.
  void stopTimers() {
    t3_.stop();
    probeTimer_.stop();
  }
  void addRttSample(plat::Time now, plat::Time sentTime);
  int32_t shutdownRetryDelay();

  bool handleTimeout(plat::Timer* timer) override;

  // BbrCallback.
  int32_t sendPackets(plat::Time now, int32_t maxBytes) override;
  int32_t maxPacketSize() override;
  int32_t bytesInFlight() override { return int32_t(counters_[kInFlight]); }
  int32_t dataPending() override { return int32_t(counters_[kUnsent]); }
  int32_t retransmitPending() override { return int32_t(counters_[kMarked]); }
  int32_t packetsInFlight() override { return int32_t(sendTsn_ - firstTsn_); }
  void log(int level, const char* format, ...) override __attribute__((format(printf, 3, 4)));

  void writeState(rdr::OutStream& os);
  void readState(rdr::InStream& is);

  // For the association and tests.
  int32_t rtoMs() const { return int32_t(rto_.rto); }
  RtoModel& rto() { return rto_; }
  void backOffRto() { rto_.backOff(); }
  bool inFastRecovery() const { return inFastRecovery_; }
  bool inRtoRecovery() const { return inRtoRecovery_; }
  bool queueEmpty() const { return queue_.empty(); }
  size_t queuedChunks() const { return queue_.size(); }
  int32_t peerRwnd() const { return peerRwnd_; }
  uint32_t cumTsnAck() const { return cumTsnAck_; }
  uint32_t nextTsn() const { return nextTsn_; }
  uint32_t sendTsn() const { return sendTsn_; }
  uint32_t gapAckedBytes() const { return counters_[kGapAcked]; }
  uint64_t chunksRetransmitted() const { return chunksRetransmitted_; }
  bool t3Armed() const { return t3_.isArmed(); }
  bool probeArmed() const { return probeTimer_.isArmed(); }
  // The tail-loss probe's delay from the last send or SACK, or -1 when the
  // retransmission timer would fire first.
  int32_t probeDelayMs();
  CongestionModel& model() { return *model_; }

  enum ChunkState : uint32_t { kUnsent = 0, kInFlight = 1, kGapAcked = 2, kMarked = 3 };
  // The payload stays where the writer put it, in one of the stream's
  // buffer blocks, until the chunk is acknowledged.
  struct ChunkData {
    const uint8_t* payload = nullptr;
    uint32_t length = 0;
    uint32_t tsn = 0;
    uint16_t ssn = 0;
    uint16_t streamId = 0;
  };
  struct Chunk {
    ChunkData data;
    // Sequence number of the block that holds the payload.
    uint32_t block = 0;
    BbrPacketState packetState;
    uint32_t state = kUnsent;
    uint32_t transmissions = 0;
    plat::Time firstSentTime = 0;
    uint32_t sentAfterTsn = 0;
    uint32_t missIndications = 0;
    // As queued or as a timeout left it; fast retransmit clears it in bulk
    // through untimed_, so ask isTimed().
    bool timed = false;
    // Order of the last transmission among all of this stream's; not part
    // of the byte form (a moved chunk counts as sent before anything new).
    uint64_t sendOrder = 0;
  };
  // The queued chunk of `tsn`, or null.
  const Chunk* chunkAt(uint32_t tsn) const;
  // Whether the chunk may still give a round-trip sample.
  bool isTimed(const Chunk& c) const { return c.timed && !untimed_.contains(c.data.tsn); }

 private:
  struct SendPass;
  struct SackContext;

  static constexpr size_t kBlockSize = 262144;

  Chunk& at(uint32_t tsn) { return queue_[size_t(tsn - firstTsn_)]; }
  bool queued(uint32_t tsn) const {
    return !tsnLess(tsn, firstTsn_) && tsnLess(tsn, firstTsn_ + uint32_t(queue_.size()));
  }
  void setState(Chunk& c, uint32_t state);
  int packetMtu();
  void queueWindow();
  uint32_t currentBlock() const { return firstBlock_ + uint32_t(blocks_.size()) - 1; }
  void addBlock();
  // Room for `n` more bytes at `at` in the current block, else a new block.
  uint8_t* reserve(uint8_t* at, size_t n);
  void placeWindow(uint8_t* at);
  void releaseBlocks();
  int32_t send(plat::Time now, int32_t maxBytes, int32_t cwnd, bool retransmitOnly,
               bool probe = false);
  bool offer(SendPass& pass, Chunk& chunk);
  bool sendPacket(SendPass& pass);
  void markSent(SendPass& pass, Chunk& chunk);
  void recoveryCheck(const SackContext& ctx);
  void fastRetransmit(SackContext& ctx);
  void clearAcked(SackContext& ctx);
  void updateChunk(SackContext& ctx, uint32_t tsn, bool newlyGapAcked);
  void markForFastRetransmit(SackContext& ctx, Chunk& c, uint32_t tsn);
  void takeNewest(SackContext& ctx, const Chunk& c);
  void restartOrStopT3(bool restart);
  void expireT3();
  void armProbe(plat::Time now);
  void sendProbe();
  bool highestInFlight(uint32_t from, uint32_t& tsn) const;
  void markSentBeforeProbe(SackContext& ctx);
  void logRtt(double rttMs);

  SctpStreamCallback* owner_;
  int32_t maxBuffered_;
  uint32_t nextTsn_ = 0;
  uint32_t cumTsnAck_ = 0xffffffff;
  uint32_t fastRecoveryExit_ = 0xffffffff;
  uint32_t firstRoundTsn_ = 0;
  uint16_t nextSsn_ = 0;
  TsnRangeList prevGaps_, gaps_;
  int32_t peerRwnd_ = 0;
  bool inRtoRecovery_ = false, inFastRecovery_ = false;
  std::unique_ptr<CongestionModel> model_;
  RtoModel rto_;
  uint32_t firstTsn_ = 0;
  uint32_t sendTsn_ = 0;
  TsnRangeSet rtxSet_;
  // Queued TSNs whose timed flag fast retransmit has cleared: one range per
  // retransmission instead of a walk over the window.
  TsnRangeSet untimed_;
  plat::CircularVector<Chunk, 128> queue_;
  uint64_t chunksAcked_ = 0, chunksRetransmitted_ = 0;
  uint32_t bytesQueued_ = 0;
  // Payload bytes of the chunks in each state.
  uint32_t counters_[4] = {};
  // Queued payload and the write window, in blocks of kBlockSize: oldest
  // first, the last one holds the window. Freed blocks are kept for reuse.
  std::deque<std::unique_ptr<uint8_t[]>> blocks_;
  std::vector<std::unique_ptr<uint8_t[]>> spareBlocks_;
  uint32_t firstBlock_ = 0;
  uint8_t* window_ = nullptr;
  plat::Timer t3_;
  // Tail-loss probe: when neither new data nor SACKs move for a while, one
  // chunk goes out so that the peer's SACK shows what is missing, rather
  // than waiting for T3 (at least 1 s). One probe until data is acked.
  plat::Timer probeTimer_;
  plat::Time probeDue_ = 0;
  bool probeOut_ = false;
  uint32_t probeTsn_ = 0;
  uint64_t probeOrder_ = 0;
  uint64_t sendOrder_ = 0;
  int logLevel_;
};

}  // namespace io
