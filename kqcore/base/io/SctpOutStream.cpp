/*
 * Cuts the bytes written to one SCTP stream into DATA chunks, keeps them in a TSN-ordered queue
 * until the peer acknowledges them, and packs them into packets within the congestion window, the
 * peer's receive window and the TSN limit. flush() queues chunks, send() passes marked and then
 * unsent ones through offer(), sendPacket() and markSent(), and handleSack() removes, acknowledges
 * or marks them. If SACKs stay away, a probe timer and then T3 resend. A chunk's state is mirrored
 * in counters_ (bytes per state) and, when marked, in rtxSet_, so these change together. start()
 * or readState() sets the TSNs the queue is indexed by.
 */
#include "kqcore/base/io/SctpOutStream.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstring>

#include "kqcore/base/io/Dgram.h"
#include "kqcore/base/io/SctpDebug.h"
#include "kqcore/base/io/SctpInStream.h"
#include "kqcore/base/io/TransferForm.h"
#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/base/rdr/Exceptions.h"
#include "kqcore/base/rdr/InStream.h"
#include "kqcore/base/rdr/MaxOutBufferSize.h"

namespace io {

namespace {

// IP and UDP headers.
constexpr int kUdpIpHeaders = 28;
// Highest TSN distance a peer's 16-bit gap offsets (and our window) allow.
constexpr uint32_t kMaxTsnAhead = 61438;
// Once a chunk has been sent this often, SACKs no longer mark it as lost; T3 still does.
constexpr uint32_t kMaxTransmissions = 4;
// Smaller payloads are copied into the packet: a packet of many small
// chunks stays a few ranges, and a batch of them within the kernel's
// limit on ranges per message.
constexpr int kMinPayloadByReference = 512;

// A write refused in a state other than ESTABLISHED: a system error type
// with our own text.
plat::SystemException closedError(const char* text, int err) {
  plat::SystemException e(text, err);
  e.setText(text);
  return e;
}

}  // namespace

// State of one send() call, which may emit several packets. tsns, payloads and payloadBytes
// describe the packet being built and are cleared by restart(), while sent, restartT3 and error
// last for the whole call.
struct SctpOutStream::SendPass {
  SendPass(plat::Time n, int32_t max, int32_t window) : now(n), maxBytes(max), cwnd(window) {}
  plat::Time now;
  // Compared with sent only as a packet goes out, so it never holds back the first packet.
  int32_t maxBytes;
  int32_t cwnd;
  int32_t sent = 0;
  bool restartT3 = false;
  bool probe = false;
  std::optional<SctpPacketWriter> packet;
  int headerLength = 0;
  // Chunks in the open packet. Their state changes only once the transport has taken the packet.
  std::vector<uint32_t> tsns;
  // Larger DATA payloads are not copied into the packet: each goes out
  // after the packet's first `at` bytes (those of earlier payloads excluded).
  struct Payload {
    int at;
    const uint8_t* data;
    int length;
  };
  std::vector<Payload> payloads;
  int payloadBytes = 0;
  std::vector<rdr::Bytes> ranges;
  // Payloads sent by reference take no space in the writer, so their padded size has to be
  // subtracted here.
  int room() { return packet->spaceAvailable() - payloadBytes; }
  int length() { return packet->length() + payloadBytes; }
  // Cuts the packet back to what startPacket() wrote, so that the same writer serves the next
  // packet.
  void restart() {
    tsns.clear();
    payloads.clear();
    payloadBytes = 0;
    packet->truncate(headerLength);
  }
  std::unique_ptr<plat::Exception> error;
};

// What one SACK, or the TSN of a SHUTDOWN, was found to say. It is collected while the queue is
// walked and acted on afterwards.
struct SctpOutStream::SackContext {
  plat::Time now;
  uint32_t cumTsn;
  uint32_t highestTsn;
  // Highest TSN newly acknowledged by a gap block, or cumTsn if there is none. A chunk below it
  // that is still missing gets a miss indication.
  uint32_t htna;
  uint32_t firstMarkedTsn;
  bool anyMarked = false;
  // Negative while no timed chunk was acknowledged; otherwise the last one processed supplies the
  // round-trip sample.
  plat::Time rttSendTime = -1;
  int32_t ackedBytes = 0;
  int32_t markedBytes = 0;
  int32_t priorInflight;
  bool fastRtx = false;
  bool restartT3 = false;
  // A copy, because clearAcked() erases the chunk from the queue before the model is told.
  std::optional<BbrPacketState> newest;
  bool newestResent = false;
  bool probeAcked = false;
};

SctpOutStream::SctpOutStream(SctpStreamCallback* owner, const ModelFactory& makeModel)
    : owner_(owner),
      maxBuffered_(rdr::maxOutBufferSize()),
      model_(makeModel(this)),
      t3_(this),
      probeTimer_(this),
      logLevel_(owner->debug().level()) {
  rto_.init(3000, 1000, 60000, 4);
  // A block must exist first: placeWindow() looks for room in the last one.
  addBlock();
  placeWindow(blocks_.back().get());
}

SctpOutStream::~SctpOutStream() {
  // The timers stop before the queue and the model go, since their handlers use both.
  t3_.stop();
  probeTimer_.stop();
  queue_.clear();
  model_.reset();
}

void SctpOutStream::log(int level, const char* format, ...) {
  if (level > logLevel_) return;
  va_list args;
  va_start(args, format);
  owner_->debug().vlog(format, args);
  va_end(args);
}

void SctpOutStream::logRtt(double rttMs) {
  if (logLevel_ >= 3) log(3, "Timing update from %.1f ms RT: RTO <- %d ms", rttMs, rtoMs());
}

// An MTU below 1 counts as unknown and gives kSctpMaxPacket, which is also the upper bound.
int SctpOutStream::packetMtu() {
  int mtu = owner_->mtu();
  return mtu < 1 ? kSctpMaxPacket : std::min(mtu, kSctpMaxPacket);
}

// A packetMtu() of 1500 gives 1472.
int32_t SctpOutStream::maxPacketSize() {
  return packetMtu() - kUdpIpHeaders;
}

// The queue holds consecutive TSNs, so the unsigned difference is the index even across the 32-bit
// wrap: with firstTsn_ 4294967295, TSN 1 is entry 2. Gives null for a TSN that is not queued.
const SctpOutStream::Chunk* SctpOutStream::chunkAt(uint32_t tsn) const {
  return queued(tsn) ? &queue_[size_t(tsn - firstTsn_)] : nullptr;
}

// Moves the chunk's bytes from one counter to the other. It leaves rtxSet_ alone, so a caller that
// takes a chunk into or out of kMarked must update that set itself.
void SctpOutStream::setState(Chunk& c, uint32_t state) {
  counters_[c.state] -= c.data.length;
  c.state = state;
  counters_[state] += c.data.length;
}

// Counts what has been written, not what is still held: acknowledgments do not reduce
// bytesQueued_.
int SctpOutStream::length() {
  return int(bytesQueued_ + uint32_t(ptr - window_));
}

// Only unsent bytes use up the buffer limit; bytes in flight do not count.
int SctpOutStream::spaceAvailable() {
  return std::max(maxBuffered_ - int32_t(counters_[kUnsent]), 0);
}

// Makes room by flushing, which moves the window, and then offers whole items only: 10 bytes of
// room and an itemSize of 4 give at most 2 items. The result may be less than nItems, so the
// caller has to loop.
int SctpOutStream::overrun(int itemSize, int nItems) {
  flush();
  int fit = int(end - ptr) / std::max(itemSize, 1);
  if (fit < 1) throw rdr::OutStreamFull();
  return std::min(fit, nItems);
}

void SctpOutStream::flush() {
  // Errors and the association state are checked before the empty case, so even a flush with
  // nothing to write reports a closed association.
  owner_->rethrowError();
  switch (owner_->state()) {
    case SctpState::Established:
      break;
    case SctpState::ShutdownPending:
    case SctpState::ShutdownSent:
      throw closedError("Connection shutdown", ESHUTDOWN);
    case SctpState::Closed:
      throw closedError("Connection aborted by peer", ECONNRESET);
    default:
      throw closedError("Connection shutdown by peer", EPIPE);
  }
  int n = int(ptr - window_);
  if (n == 0) return;
  // Thrown before ptr or the queue changes, so the bytes stay in the window for a later flush.
  if (n > spaceAvailable()) throw rdr::OutStreamFull();
  if (logLevel_ >= 2) log(2, "=> Write %d bytes of new data", n);
  uint32_t before = counters_[kUnsent];
  queueWindow();
  // During time-out recovery new chunks just wait in the queue. The next valid SACK ends the
  // recovery and finishes with trySend(), which gets them moving again.
  if (!inRtoRecovery_) {
    plat::Time now = owner_->now();
    if (before == 0)
      model_->onDataReady(now);
    else
      model_->sendIfOverdue(now);
  }
  if (logLevel_ >= 2) log(2, "<= (end write of new data)");
  // The model may have called back into sendPackets(), whose failures go to the owner instead of
  // being thrown, so they are raised here.
  owner_->rethrowError();
  if (counters_[kUnsent] < kWritableLimit) owner_->markWritable();
}

void SctpOutStream::addBlock() {
  if (spareBlocks_.empty()) {
    // Zeroed once: the transfer form carries the whole window.
    blocks_.push_back(std::make_unique<uint8_t[]>(kBlockSize));
  } else {
    blocks_.push_back(std::move(spareBlocks_.back()));
    spareBlocks_.pop_back();
  }
}

// Returns room for n contiguous bytes, either at the given place or at the start of a new block,
// leaving the rest of the old block unused. The place must lie in the last block, and n must not
// exceed kBlockSize.
uint8_t* SctpOutStream::reserve(uint8_t* at, size_t n) {
  if (size_t(blocks_.back().get() + kBlockSize - at) >= n) return at;
  addBlock();
  return blocks_.back().get();
}

void SctpOutStream::placeWindow(uint8_t* at) {
  window_ = ptr = reserve(at, kWindowSize);
  end = window_ + kWindowSize;
}

// Frees blocks from the front up to the one holding the oldest queued chunk, or up to the current
// block if the queue is empty. firstBlock_ is the number of blocks_.front() and moves along with
// it.
void SctpOutStream::releaseBlocks() {
  uint32_t needed = queue_.empty() ? currentBlock() : queue_.front().block;
  if (firstBlock_ == needed) return;
  // Packets not sent yet may refer to the payload of acknowledged chunks.
  owner_->copyQueuedPackets();
  while (firstBlock_ != needed) {
    spareBlocks_.push_back(std::move(blocks_.front()));
    blocks_.pop_front();
    firstBlock_++;
  }
}

// Turns the window into unsent chunks without copying: each payload points into the window's
// block, and the window then moves on behind the last one. The written bytes must therefore not be
// touched again until their chunk is released.
void SctpOutStream::queueWindow() {
  int n = int(ptr - window_);
  int maxPayload = maxPacketSize();
  int room = 0;
  bool joinLast = false;
  if (!queue_.empty()) {
    // Sizes the first new chunk to share a packet with the last unsent one. With a maxPayload of
    // 1472, a last chunk of 1000 bytes and a 16-byte header, it takes at most 456 bytes. Less than
    // 100 bytes of room is not worth a chunk of its own.
    room = maxPayload - int(queue_.back().data.length) - kSctpDataHeaderLen;
    joinLast = room >= 100 && queue_.back().state == kUnsent;
  }
  uint8_t* p = window_;
  uint32_t block = currentBlock();
  while (n > 0) {
    int take = std::min(n, joinLast ? room : maxPayload);
    joinLast = false;
    queue_.push_back(Chunk{});
    Chunk& c = queue_.back();
    c.data.payload = p;
    c.block = block;
    c.data.length = uint32_t(take);
    c.data.tsn = nextTsn_++;
    c.data.ssn = nextSsn_++;
    c.data.streamId = 0;
    c.sentAfterTsn = c.data.tsn;
    c.timed = true;
    counters_[kUnsent] += uint32_t(take);
    bytesQueued_ += uint32_t(take);
    p += take;
    n -= take;
  }
  placeWindow(p);
}

void SctpOutStream::start(uint32_t peerRwnd, uint32_t initialTsn, plat::Time initSentTime) {
  plat::Time now = owner_->now();
  int64_t rtt = now - initSentTime;
  rto_.addSample(now, rtt);
  // Times count in units of 100 ns, so 10000 of them make a millisecond.
  logRtt(double(rtt) / 10000.0);
  Dgram* dgram = owner_->dgram();
  model_->init(rtt, rateLessHeaders(dgram->maxRate(), dgram->mtu(), kUdpIpHeaders));
  // The video sender on the same transport starts from this round trip.
  dgram->setAttachment(reinterpret_cast<void*>(intptr_t(rtt)));
  // Signed, because a chunk sent into a closed window takes it below zero; sendProbe() and
  // expireT3() treat a negative value as a closed window.
  peerRwnd_ = int32_t(std::min(peerRwnd, kMaxPeerRwnd));
  // One before the first TSN, meaning nothing is acknowledged yet. The first chunk is then at
  // distance 1 in the check of offer().
  cumTsnAck_ = fastRecoveryExit_ = initialTsn - 1;
  sendTsn_ = firstTsn_ = nextTsn_ = initialTsn;
  log(2, "Setting initial parameters: peerRwnd <- %d", peerRwnd_);
}

int32_t SctpOutStream::sendPackets(plat::Time now, int32_t maxBytes) {
  if (logLevel_ >= 2) log(2, "=> Sending packets, up to %d bytes", maxBytes);
  int32_t sent = send(now, maxBytes, model_->cwnd(), false);
  if (logLevel_ >= 2) log(2, "<= Done sending packets");
  return sent;
}

// Offers marked chunks and then, unless retransmitOnly is set, unsent ones until one is refused.
// The window is a parameter so that fast retransmissions and probes can lift it with INT32_MAX.
// Returns payload bytes, without headers.
int32_t SctpOutStream::send(plat::Time now, int32_t maxBytes, int32_t cwnd, bool retransmitOnly,
                            bool probe) {
  // The pacing timer of the model may still fire after the association closed.
  if (owner_->state() == SctpState::Closed) return 0;
  // Kept to notice the fall below kWritableLimit: this method calls markWritable() on the
  // crossing, not on every send.
  uint32_t unsentBefore = counters_[kUnsent];
  SendPass pass(now, maxBytes, cwnd);
  pass.probe = probe;
  pass.packet.emplace(packetMtu());
  owner_->startPacket(*pass.packet);
  pass.headerLength = pass.packet->length();

  // Retransmissions first, in TSN order; sending takes TSNs out of the set,
  // so walk a copy of its ranges.
  TsnRangeList marked = rtxSet_.ranges();
  // A refused retransmission also holds back new data, so that unsent chunks do not overtake it.
  bool refused = false;
  for (size_t r = 0; r < marked.size() && !refused; r++) {
    for (uint32_t tsn = marked[r].start; tsn != marked[r].end; tsn++) {
      if (!queued(tsn) || at(tsn).state != kMarked) continue;
      if (!offer(pass, at(tsn))) {
        refused = true;
        break;
      }
    }
  }
  if (!retransmitOnly && !refused && !pass.error) {
    for (uint32_t tsn = sendTsn_; queued(tsn); tsn++) {
      PLAT_ASSERT(at(tsn).state == kUnsent);
      if (!offer(pass, at(tsn))) break;
    }
  }
  // Sends the last, partly filled packet. If sendPacket() ended the pass, its restart() has
  // emptied tsns or an error is set, so nothing goes out twice.
  if (!pass.tsns.empty() && !pass.error) {
    if (logLevel_ >= 3) log(3, "Last packet, %d bytes", pass.length());
    sendPacket(pass);
  }
  // A probe leaves T3 running as it was: it only hastens what T3 would do.
  if (pass.sent > 0 && (!t3_.isArmed() || (pass.restartT3 && !probe))) {
    if (logLevel_ >= 3) log(3, "Retransmitting packets in %dms", rtoMs());
    t3_.start(rtoMs());
  }
  if (pass.sent > 0 && !probe) armProbe(now);
  if (pass.error) {
    log(1, "Failed to send data: %s", pass.error->str());
    owner_->transportError(*pass.error);
  } else if (unsentBefore >= kWritableLimit && owner_->state() == SctpState::Established &&
             counters_[kUnsent] < kWritableLimit) {
    owner_->markWritable();
  }
  return pass.sent;
}

// Puts a chunk into the open packet, first sending that packet if it is full. False ends the pass
// and is a failure only if pass.error is set. True means packed, not sent: the chunk's state and
// the counters change in sendPacket().
bool SctpOutStream::offer(SendPass& pass, Chunk& chunk) {
  // A chunk that does not fit starts the next packet, and every chunk is
  // tested against the window as it stands before its own packet: send the
  // full one first.
  int size = sctpPadded(int(chunk.data.length) + kSctpDataHeaderLen);
  if (size > pass.room() && !pass.tsns.empty()) {
    log(3, "Packet full, %d bytes", pass.length());
    if (!sendPacket(pass)) return false;
  }
  // The unsigned difference holds across the wrap. With cumTsnAck_ at 10, TSN 61448 may still go
  // and 61449 has to wait.
  if (chunk.data.tsn - cumTsnAck_ > kMaxTsnAhead) return false;
  // Bytes in flight do not include the open packet, so the window may be overshot by up to one
  // packet: with a cwnd of 10000 and 9999 in flight, a whole packet is still admitted.
  if (int64_t(counters_[kInFlight]) >= pass.cwnd) {
    log(3, "Send capped by cwnd (cwnd=%d)", pass.cwnd);
    return false;
  }
  // A probe resends a chunk the peer takes whatever its window (one below
  // its highest TSN received), or goes out only when the window allows.
  if (!pass.probe && int64_t(peerRwnd_) < int64_t(chunk.data.length)) {
    // With nothing in flight no SACK is due that could report a reopened window, so a packet goes
    // out regardless. Otherwise sending could stall for good.
    if (counters_[kInFlight] != 0) {
      log(3, "Send capped by Peer Rwnd");
      return false;
    }
    log(3, "Sending zero window probe");
  }
  // A full packet was sent off above, so this is reached only with an empty one: the chunk is too
  // big for any packet.
  if (size > pass.room()) {
    pass.error = std::make_unique<plat::Exception>("Packet exceeds MTU");
    return false;
  }
  // Control chunks have to precede DATA in an SCTP packet, so a SACK or heartbeat is added just
  // before the first chunk. Each is offered only the room left after that chunk, which therefore
  // still fits.
  if (pass.tsns.empty()) {
    int room = pass.packet->spaceAvailable() - size;
    if (SctpInStream* in = owner_->inStream()) in->piggybackSack(*pass.packet, true, room);
    owner_->addPendingHeartbeat(*pass.packet, pass.packet->spaceAvailable() - size);
  }
  if (logLevel_ >= 3)
    log(3, "Sending %d-byte DATA chunk: TSN=%u, SSN=%u", int(chunk.data.length), chunk.data.tsn,
        chunk.data.ssn);
  int length = int(chunk.data.length);
  // While the shutdown waits for outstanding data, this flag asks the peer to acknowledge without
  // delay.
  bool immediate = owner_->state() == SctpState::ShutdownPending;
  if (length < kMinPayloadByReference) {
    writeDataChunk(*pass.packet, false, immediate, chunk.data.tsn, 0, chunk.data.ssn,
                   chunk.data.payload, length);
  } else {
    writeDataChunkHeader(*pass.packet, false, immediate, chunk.data.tsn, 0, chunk.data.ssn, length);
    pass.payloads.push_back({pass.packet->length(), chunk.data.payload, length});
    pass.payloadBytes += sctpPadded(length);
  }
  pass.tsns.push_back(chunk.data.tsn);
  return true;
}

// Hands the packet to the transport and then marks its chunks sent. Returns whether the budget
// allows another packet, and false on a failure.
bool SctpOutStream::sendPacket(SendPass& pass) {
  // Uses the bytes sent before this packet. With a budget of 5888, an MTU of 1500 and 1472-byte
  // payloads, 5888, 4416 and 2944 bytes are left before the first three packets, which allow
  // another; the 1472 before the fourth do not.
  bool more = pass.maxBytes - pass.sent > packetMtu();
  for (uint32_t tsn : pass.tsns) pass.sent += int32_t(at(tsn).data.length);
  static const uint8_t zeros[4] = {};
  const uint8_t* base = pass.packet->data();
  int from = 0;
  pass.ranges.clear();
  // The payloads and their padding stay put until the transport has them.
  uint64_t stable = 0;
  auto keep = [&](int length, const uint8_t* data) {
    // The mask has 64 bits, so a range from the 65th on goes unflagged.
    if (pass.ranges.size() < 64) stable |= uint64_t(1) << pass.ranges.size();
    pass.ranges.push_back({length, data});
  };
  // Weaves the referenced payloads between the packet's own bytes. A 12-byte common header, a
  // 16-byte DATA header and a 1001-byte payload give ranges of 28, 1001 and 3 bytes, the last
  // being padding.
  for (const SendPass::Payload& p : pass.payloads) {
    if (p.at > from) pass.ranges.push_back({p.at - from, base + from});
    if (p.length > 0) keep(p.length, p.data);
    int pad = sctpPadded(p.length) - p.length;
    if (pad > 0) keep(pad, zeros);
    from = p.at;
  }
  if (pass.packet->length() > from)
    pass.ranges.push_back({pass.packet->length() - from, base + from});
  try {
    owner_->sendPacket(int(pass.ranges.size()), pass.ranges.data(), stable);
  } catch (DgramDropException& e) {
    // The chunks stay as they were and go out with the next send.
    log(1, "%s", e.str());
    pass.restart();
    return false;
  } catch (plat::Exception& e) {
    pass.error = std::make_unique<plat::Exception>(e);
    return false;
  }
  // Only now, with the packet accepted, do the chunks count as in flight; after a failure they
  // keep their state and their place in rtxSet_.
  for (uint32_t tsn : pass.tsns) markSent(pass, at(tsn));
  pass.restart();
  return more;
}

void SctpOutStream::markSent(SendPass& pass, Chunk& c) {
  // Resending the oldest outstanding chunk restarts T3, so that this copy gets a full time-out of
  // its own.
  if (c.state != kUnsent && c.data.tsn == firstTsn_) pass.restartT3 = true;
  model_->onPacketSent(c.packetState, pass.now, int32_t(c.data.length));
  if (c.state == kMarked) rtxSet_.erase(c.data.tsn);
  setState(c, kInFlight);
  peerRwnd_ -= int32_t(c.data.length);
  if (c.transmissions == 0) c.firstSentTime = pass.now;
  if (c.transmissions < 0xffffffff) c.transmissions++;
  // A SACK can count this chunk as missing only if it reaches this TSN, which shows that something
  // sent later has arrived. If chunk 5 is resent while sendTsn_ is 20, a highest TSN of 19 proves
  // nothing, but 20 does.
  c.sentAfterTsn = sendTsn_;
  c.sendOrder = ++sendOrder_;
  if (c.data.tsn == sendTsn_) sendTsn_ = c.data.tsn + 1;
}

// The order of steps matters. cumTsnAck_ keeps its old value through both walks, since
// updateChunk() compares it with the new one, and the model hears of acknowledged and lost bytes
// before fastRetransmit() sends anything.
void SctpOutStream::handleSack(SctpChunkView chunk) {
  uint32_t cumTsn, aRwnd;
  if (!readSackChunk(chunk, cumTsn, aRwnd, gaps_) || !tsnLess(cumTsn, sendTsn_)) {
    // A cumulative ack of TSNs never sent cannot come from a sound peer.
    log(1, "Ignoring invalid SACK");
    gaps_.clear();
    return;
  }
  if (tsnLess(cumTsn, cumTsnAck_)) {
    log(3, "Ignoring out-of-order SACK: TSN=%u", cumTsn);
    gaps_.clear();
    return;
  }
  if (logLevel_ >= 3) {
    log(3, "-> Received SACK:");
    log(3, "    Cumulative TSN Ack=%u, Advertised Rwnd=%u", cumTsn, aRwnd);
    for (size_t i = 0; i < gaps_.size(); i++)
      log(3, "        gap Ack [%u,%u]", gaps_[i].start, gaps_[i].end - 1);
  }

  SackContext ctx;
  ctx.now = owner_->now();
  ctx.cumTsn = cumTsn;
  // Gap ends are exclusive: a last block of [5,8) gives 7.
  ctx.highestTsn = gaps_.empty() ? cumTsn : gaps_.back().end - 1;
  ctx.htna = cumTsn;
  ctx.firstMarkedTsn = cumTsn;
  ctx.priorInflight = int32_t(counters_[kInFlight]);
  recoveryCheck(ctx);

  // Needs a walk of its own: whether a chunk is missed depends on the highest newly acknowledged
  // TSN, which lies behind it in the walk.
  for (TsnDiffIterator it(prevGaps_, gaps_, cumTsn + 1, sendTsn_, ctx.highestTsn); !it.done();
       it.next())
    if (it.bOnly()) ctx.htna = it.tsn();
  clearAcked(ctx);
  for (TsnDiffIterator it(prevGaps_, gaps_, cumTsn + 1, sendTsn_, ctx.highestTsn); !it.done();
       it.next())
    updateChunk(ctx, it.tsn(), it.bOnly());
  if (ctx.probeAcked) markSentBeforeProbe(ctx);

  if (ctx.rttSendTime >= 0) {
    rto_.addSample(ctx.now, ctx.now - ctx.rttSendTime);
    logRtt(double(ctx.now - ctx.rttSendTime) / 10000.0);
  }
  if (ctx.newest) {
    BbrAck ack;
    ack.time = ctx.now;
    ack.packet = &*ctx.newest;
    ack.ackedBytes = ctx.ackedBytes;
    ack.lossBytes = ctx.markedBytes;
    ack.priorInflight = ctx.priorInflight;
    ack.resent = ctx.newestResent;
    model_->onAck(ack);
  }
  cumTsnAck_ = cumTsn;
  // Becomes the reference for the next SACK and for highestInFlight(). It must come after
  // markSentBeforeProbe(), which reads this SACK's blocks from gaps_.
  std::swap(prevGaps_, gaps_);
  gaps_.clear();
  if (ctx.fastRtx) fastRetransmit(ctx);
  restartOrStopT3(ctx.restartT3);
  // Fresh progress allows a new probe to be armed.
  if (ctx.ackedBytes > 0) probeOut_ = false;
  armProbe(ctx.now);

  // The advertised window does not know of bytes still under way, so they are subtracted; the
  // result may be negative.
  int64_t w = std::min<int64_t>(int64_t(kMaxPeerRwnd) - counters_[kGapAcked], aRwnd);
  int64_t rwnd = w - int64_t(counters_[kInFlight]);
  // A remainder below one packet counts as closed, which avoids a trickle of tiny sends: a window
  // of 31000 with 30000 in flight leaves 1000, which becomes 0 with an MTU of 1500.
  if (rwnd > 0 && rwnd < packetMtu()) rwnd = 0;
  peerRwnd_ = int32_t(std::clamp<int64_t>(rwnd, INT32_MIN, INT32_MAX));
  model_->trySend(ctx.now);
  if (logLevel_ >= 2) {
    log(2, "Stats: association loss %.1f%% (%llu/%llu)",
        chunksAcked_ ? double(chunksRetransmitted_) * 100 / double(chunksAcked_) : 0.0,
        static_cast<unsigned long long>(chunksRetransmitted_),
        static_cast<unsigned long long>(chunksAcked_));
    log(2, "Stats: %.2f KiB unflushed, %.2f KiB in flight", counters_[kUnsent] / 1000.0,
        counters_[kInFlight] / 1000.0);
  }
  if (logLevel_ >= 3) log(3, "<- (end of SACK)");
}

void SctpOutStream::restartOrStopT3(bool restart) {
  // Marked bytes count as outstanding too: a chunk waiting to be resent still needs T3 behind it.
  if (counters_[kInFlight] + counters_[kMarked] == 0) {
    t3_.stop();
    probeTimer_.stop();
  } else if (restart) {
    if (logLevel_ >= 3) log(3, "Retransmitting packets in %dms", rtoMs());
    t3_.start(rtoMs());
  }
}

void SctpOutStream::recoveryCheck(const SackContext& ctx) {
  // The exit point is the last TSN sent when recovery began, so losses among later chunks do not
  // prolong it.
  if (inFastRecovery_ && !tsnLess(ctx.cumTsn, fastRecoveryExit_)) {
    log(3, "Exiting Fast Recovery, exit point reached");
    inFastRecovery_ = false;
    model_->exitRecovery();
  } else if (inFastRecovery_ && firstRoundTsn_ != 0 && !tsnLess(ctx.highestTsn, firstRoundTsn_)) {
    firstRoundTsn_ = 0;
    model_->onFastRecoveryRound();
  }
  if (inRtoRecovery_) {
    inRtoRecovery_ = false;
    model_->exitRecovery();
  }
  // The peer has answered, so the failures counted by expireT3() start again from zero.
  owner_->errorCount() = 0;
}

void SctpOutStream::takeNewest(SackContext& ctx, const Chunk& c) {
  // Which copy of a resent chunk arrived is unknown, and its record, stamped
  // at the last sending, would date a round trip, a round and a delivery rate
  // from a copy that may still be on its way (a reordered original lands just
  // after): a chunk sent once is the better sample.
  bool resent = c.transmissions > 1;
  // A chunk sent once beats a resent one. Between equals the higher delivered count wins, and on a
  // tie the one taken first stays.
  if (ctx.newest &&
      (resent > ctx.newestResent ||
       (resent == ctx.newestResent && c.packetState.delivered <= ctx.newest->delivered)))
    return;
  ctx.newest = c.packetState;
  ctx.newestResent = resent;
}

// Removes the chunks covered by the cumulative ack from the front, moving firstTsn_ along so that
// the queue's indexing stays right.
void SctpOutStream::clearAcked(SackContext& ctx) {
  if (!queue_.empty() && !tsnLess(ctx.cumTsn, firstTsn_)) ctx.restartT3 = true;
  while (!queue_.empty() && !tsnLess(ctx.cumTsn, firstTsn_)) {
    Chunk& c = queue_.front();
    chunksAcked_++;
    if (c.transmissions >= 2) chunksRetransmitted_++;
    // A gap-acknowledged chunk was counted when its gap block arrived; counting it again would
    // inflate the rate the model sees.
    if (c.state != kGapAcked) {
      ctx.ackedBytes += int32_t(c.data.length);
      if (isTimed(c)) ctx.rttSendTime = c.firstSentTime;
    }
    takeNewest(ctx, c);
    if (probeOut_ && c.data.tsn == probeTsn_) ctx.probeAcked = true;
    if (c.state == kUnsent)
      log(1, "Clearing unsent DATA chunk: TSN=%u", c.data.tsn);
    else if (logLevel_ >= 3)
      log(3, "Clearing chunk from queue: TSN=%u%s", c.data.tsn,
          c.state == kGapAcked ? " (already acknowledged via gap Ack)" : "");
    if (c.state == kMarked) rtxSet_.erase(c.data.tsn);
    untimed_.erase(c.data.tsn);
    counters_[c.state] -= c.data.length;
    queue_.erase(0);
    firstTsn_++;
  }
  releaseBlocks();
  // Chunks acknowledged before they were sent are no longer ours to send.
  if (tsnLess(sendTsn_, firstTsn_)) sendTsn_ = firstTsn_;
}

// Applies the SACK to one chunk above the cumulative ack: it is acknowledged, or it may collect a
// miss indication and be marked at three.
void SctpOutStream::updateChunk(SackContext& ctx, uint32_t tsn, bool newlyGapAcked) {
  if (!queued(tsn)) return;
  Chunk& c = at(tsn);
  if (newlyGapAcked) {
    if (c.state != kInFlight && c.state != kMarked) return;
    log(3, "Acknowledged chunk via gap Ack: TSN=%u%s", tsn,
        c.state == kMarked ? " (was marked for retransmission)" : "");
    if (c.state == kMarked) rtxSet_.erase(tsn);
    setState(c, kGapAcked);
    ctx.ackedBytes += int32_t(c.data.length);
    if (isTimed(c)) ctx.rttSendTime = c.firstSentTime;
    takeNewest(ctx, c);
    if (probeOut_ && tsn == probeTsn_) ctx.probeAcked = true;
    return;
  }
  if (c.state == kUnsent) return;
  // The peer may take back a gap acknowledgment. The chunk then counts as in flight again, and as
  // missed.
  bool revoked = c.state == kGapAcked;
  if (revoked) setState(c, kInFlight);
  bool eligible = c.transmissions < kMaxTransmissions && !tsnLess(ctx.highestTsn, c.sentAfterTsn) &&
                  c.state != kMarked;
  const char* reason = nullptr;
  if (revoked)
    reason = "Revoked acknowledgment";
  else if (tsnLess(tsn, ctx.htna))
    reason = "TSN less than HTNA";
  else if (tsnLess(tsn, ctx.highestTsn) && inFastRecovery_ && tsnLess(cumTsnAck_, ctx.cumTsn))
    reason = "Cumulative TSN Ack advanced during Fast Recovery";
  if (!reason) {
    log(3, "Chunk not acknowledged, no miss indication: TSN=%u", tsn);
    return;
  }
  if (!eligible) {
    log(3, "Chunk not acknowledged, not eligible for retransmission: TSN=%u (%s)", tsn,
        c.state == kMarked                     ? "already marked for retransmission"
        : c.transmissions >= kMaxTransmissions ? "retransmitted too many times"
                                               : "SACK not late enough");
    return;
  }
  log(3, "Counting miss indication for chunk: TSN=%u (%s)", tsn, reason);
  // Three indications mark a chunk. With no unsent data left there may be no later chunks to
  // provoke more SACKs, so a single one is enough.
  c.missIndications += counters_[kUnsent] == 0 ? 3 : 1;
  if (c.missIndications < 3) return;
  log(3, "  Marking TSN=%u for retransmission", tsn);
  markForFastRetransmit(ctx, c, tsn);
}

void SctpOutStream::markForFastRetransmit(SackContext& ctx, Chunk& c, uint32_t tsn) {
  if (!ctx.anyMarked || tsnLess(tsn, ctx.firstMarkedTsn)) ctx.firstMarkedTsn = tsn;
  ctx.anyMarked = true;
  ctx.fastRtx = true;
  c.missIndications = 0;
  rtxSet_.insert(tsn, tsn + 1);
  setState(c, kMarked);
  ctx.markedBytes += int32_t(c.data.length);
  // Gives back what markSent() took; the resend will take it again.
  peerRwnd_ += int32_t(c.data.length);
}

void SctpOutStream::fastRetransmit(SackContext& ctx) {
  if (!inFastRecovery_) {
    inFastRecovery_ = true;
    fastRecoveryExit_ = sendTsn_ - 1;
    // The first recovery round ends at the smaller of these two TSNs. Zero stands for no round
    // pending, so a TSN that really is 0 is replaced by 1.
    uint32_t round = ctx.cumTsn + uint32_t(model_->recoveryRoundPackets());
    firstRoundTsn_ = tsnLess(round, ctx.firstMarkedTsn) ? round : ctx.firstMarkedTsn;
    if (firstRoundTsn_ == 0) firstRoundTsn_ = 1;
    log(2, "Entering Fast Recovery (exit point=%u)", fastRecoveryExit_);
    model_->enterFastRecovery(ctx.ackedBytes);
  }
  // Nothing sent from the first retransmission on gives a round-trip sample.
  if (tsnLess(ctx.firstMarkedTsn, sendTsn_)) untimed_.insert(ctx.firstMarkedTsn, sendTsn_);
  log(3, "=> Sending Fast Retransmissions");
  // Ignores the congestion window, but is limited to about four packets.
  send(ctx.now, 4 * maxPacketSize(), INT32_MAX, true);
  log(3, "<= (end of sending Fast Retransmissions)");
}

bool SctpOutStream::handleTimeout(plat::Timer* timer) {
  if (timer == &probeTimer_)
    sendProbe();
  else
    expireT3();
  return false;
}

// Returns the silence after which to probe, or -1 if T3 would fire no later. A smoothed round trip
// of 50 ms gives 100 ms, one of 3 ms the floor of 10, before any SACK delay is added.
int32_t SctpOutStream::probeDelayMs() {
  // Two round trips, and a delayed SACK's worth more when the peer may be
  // holding its SACK for a second packet that will not come.
  double pto = std::max(2 * rto_.srtt, 10.0);
  if (counters_[kInFlight] <= uint32_t(maxPacketSize())) pto += kProbeSackDelayMs;
  return pto < rto_.rto ? int32_t(pto) : -1;
}

void SctpOutStream::armProbe(plat::Time now) {
  // One probe at a time: until new bytes are acknowledged, further silence is left to T3.
  if (probeOut_ || counters_[kInFlight] == 0) return;
  int32_t ms = probeDelayMs();
  if (ms < 0) return;
  probeDue_ = now + plat::Time(ms) * 10000;
  // Sends and SACKs only move the deadline; the timer catches up with it.
  if (!probeTimer_.isArmed()) probeTimer_.start(ms);
}

// Searches downwards from the given TSN, or from the last one sent if that is lower. From 20 with
// a block [15,21) it jumps to 14. It stops below firstTsn_, where queued() fails, and leaves found
// untouched if there is nothing.
bool SctpOutStream::highestInFlight(uint32_t from, uint32_t& found) const {
  // Below sendTsn a TSN is gap-acknowledged (in the last SACK's blocks),
  // marked or in flight: skip the blocks rather than their chunks.
  size_t g = prevGaps_.size();
  if (tsnLess(sendTsn_ - 1, from)) from = sendTsn_ - 1;
  for (uint32_t tsn = from; queued(tsn);) {
    while (g > 0 && tsnLess(tsn, prevGaps_[g - 1].start)) g--;
    if (g > 0 && tsnLess(tsn, prevGaps_[g - 1].end)) {
      tsn = prevGaps_[g - 1].start - 1;
      g--;
      continue;
    }
    if (queue_[size_t(tsn - firstTsn_)].state == kInFlight) {
      found = tsn;
      return true;
    }
    tsn--;
  }
  return false;
}

void SctpOutStream::sendProbe() {
  plat::Time now = owner_->now();
  if (now < probeDue_) {
    // Rounds up so that the timer does not fire before the deadline: 15000 units left, or 1.5 ms,
    // wait 2 ms.
    probeTimer_.start(std::max(int((probeDue_ - now + 9999) / 10000), 1));
    return;
  }
  // Marked chunks go out with the next send anyway, and after a time-out
  // T3 drives the recovery.
  if (probeOut_ || inRtoRecovery_ || counters_[kInFlight] == 0 || counters_[kMarked] != 0) return;
  // The number markSent() will give the next chunk sent, so a chunk with a lower one left before
  // the probe.
  probeOrder_ = sendOrder_ + 1;
  if (counters_[kUnsent] > 0 && int64_t(peerRwnd_) >= int64_t(at(sendTsn_).data.length)) {
    // New data, when the peer has room, reports the most.
    log(2, "=> Sending tail-loss probe with new data");
    probeTsn_ = sendTsn_;
    probeOut_ = true;
    send(now, maxPacketSize(), INT32_MAX, false, true);
  } else {
    // A closed window takes only a chunk that fills a hole below the
    // highest TSN the peer holds; none such is left to T3.
    uint32_t from = sendTsn_ - 1, tsn;
    if (peerRwnd_ < 0) {
      if (prevGaps_.empty()) return;
      from = prevGaps_.back().end - 1;
    }
    if (!highestInFlight(from, tsn)) return;
    log(2, "=> Sending tail-loss probe: TSN=%u", tsn);
    probeTsn_ = tsn;
    probeOut_ = true;
    Chunk& c = at(tsn);
    // Marking makes send() pick the chunk up as a retransmission. No other bytes are marked at
    // this point, so it goes out alone.
    rtxSet_.insert(tsn, tsn + 1);
    setState(c, kMarked);
    c.missIndications = 0;
    peerRwnd_ += int32_t(c.data.length);
    // As with any retransmission, nothing already sent from here on gives a
    // round-trip sample.
    untimed_.insert(tsn, sendTsn_);
    send(now, maxPacketSize(), INT32_MAX, true, true);
  }
  log(2, "<= (end of tail-loss probe)");
}

void SctpOutStream::markSentBeforeProbe(SackContext& ctx) {
  // The probe went out after a silence of two round trips: a chunk sent
  // before it and still missing once the probe arrived is lost, however
  // late its own sending was in TSN order. This stands in for the later
  // TSNs that an idle tail or a closed peer window never sends.
  size_t g = 0;
  for (uint32_t tsn = ctx.cumTsn + 1; tsnLess(tsn, sendTsn_) && queued(tsn);) {
    while (g < gaps_.size() && !tsnLess(tsn, gaps_[g].end)) g++;
    if (g < gaps_.size() && !tsnLess(tsn, gaps_[g].start)) {
      tsn = gaps_[g].end;
      continue;
    }
    Chunk& c = at(tsn);
    // Sending order decides here, not TSN: a chunk resent after the probe has a higher number and
    // is spared.
    if (c.state == kInFlight && c.sendOrder < probeOrder_ && c.transmissions < kMaxTransmissions) {
      log(3, "  Marking TSN=%u for retransmission (sent before the acknowledged probe)", tsn);
      markForFastRetransmit(ctx, c, tsn);
    }
    tsn++;
  }
}

void SctpOutStream::expireT3() {
  // A peer with a closed window is not failing, so such time-outs do not count. Otherwise ten in a
  // row are counted and the eleventh ends the connection.
  if (peerRwnd_ >= 0) {
    int& errors = owner_->errorCount();
    if (errors >= 10) {
      log(1, "Handling retransmission timer: timing out the connection");
      owner_->failTimedOut();
      return;
    }
    errors++;
  }
  rto_.backOff();
  log(2, "=> Handling retransmission timer: rto <- %d, error count <- %d, peer rwnd = %d", rtoMs(),
      owner_->errorCount(), peerRwnd_);
  int32_t marked = 0;
  for (uint32_t tsn = firstTsn_; tsnLess(tsn, sendTsn_) && queued(tsn); tsn++) {
    Chunk& c = at(tsn);
    if (c.state == kInFlight) {
      log(3, "Marking chunk for retransmission: TSN=%u", tsn);
      peerRwnd_ += int32_t(c.data.length);
      marked += int32_t(c.data.length);
      rtxSet_.insert(tsn, tsn + 1);
      setState(c, kMarked);
      c.missIndications = 0;
    }
    // From the first marked chunk on, an acknowledgment can no longer be tied to one sending, so
    // none of these chunks gives a round-trip sample.
    if (marked > 0) c.timed = false;
  }
  if (!inRtoRecovery_) {
    inRtoRecovery_ = true;
    inFastRecovery_ = false;
  }
  model_->onRetransmitTimeout(marked);
  log(3, "=> Resending data on expiry");
  // cwnd() is read after onRetransmitTimeout(), so a window changed there already applies to this
  // resend.
  send(owner_->now(), maxPacketSize(), model_->cwnd(), true);
  log(3, "<= (end of resending data)");
  log(2, "<= (end of retransmission timer)");
}

// A SHUTDOWN carries a cumulative ack but no gap blocks, so covered chunks are cleared as for a
// SACK, without marking losses or feeding the model. TSNs not yet assigned are refused.
void SctpOutStream::handleShutdownTsn(uint32_t tsn) {
  if (tsnLess(tsn, cumTsnAck_) || !tsnLess(tsn, nextTsn_)) {
    log(3, "Ignoring out-of-order SHUTDOWN: TSN=%u", tsn);
    return;
  }
  SackContext ctx;
  ctx.now = owner_->now();
  ctx.cumTsn = ctx.highestTsn = ctx.htna = ctx.firstMarkedTsn = tsn;
  ctx.priorInflight = int32_t(counters_[kInFlight]);
  recoveryCheck(ctx);
  clearAcked(ctx);
  cumTsnAck_ = tsn;
  restartOrStopT3(ctx.restartT3);
}

// Unsent chunks form the tail of the queue, so popping until a sent one appears removes them all.
// The TSN counters are pulled back so that the sequence keeps no hole.
void SctpOutStream::discardUnsent() {
  while (!queue_.empty() && queue_.back().state == kUnsent) {
    log(3, "Discarding untransmitted data: TSN=%u", queue_.back().data.tsn);
    queue_.erase(queue_.size() - 1);
  }
  uint32_t end = firstTsn_ + uint32_t(queue_.size());
  if (tsnLess(end, sendTsn_)) sendTsn_ = end;
  if (tsnLess(end, nextTsn_)) nextTsn_ = end;
  counters_[kUnsent] = 0;
}

void SctpOutStream::addRttSample(plat::Time now, plat::Time sentTime) {
  rto_.addSample(now, now - sentTime);
  logRtt(double(now - sentTime) / 10000.0);
}

// Waits 2.5 time-outs, or longer if the unsent bytes need it at the measured bandwidth, within 1
// to 3000 ms. An RTO of 400 ms gives 1000; 100000 unsent bytes at 0.01 bytes per time unit raise
// that to 2500.
int32_t SctpOutStream::shutdownRetryDelay() {
  int64_t a = int64_t(double(int64_t(rto_.rto)) * 2.5);
  double bw = model_->btlBw();
  int64_t result = a;
  if (counters_[kUnsent] != 0 && bw > 0) {
    double b = double(counters_[kUnsent]) * 2.5 / bw / 10000.0;
    result = std::max(a, int64_t(std::clamp(b, 0.0, 2147483647.0)));
  }
  return int32_t(std::clamp<int64_t>(result, 1, 3000));
}

// The order and width of the fields must match readState(). Times are written as ages, so that the
// reader can rebase them onto its own clock.
void SctpOutStream::writeState(rdr::OutStream& os) {
  plat::Time now = owner_->now();
  os.writeU32(nextTsn_);
  os.writeU32(cumTsnAck_);
  os.writeU32(fastRecoveryExit_);
  os.writeU32(firstRoundTsn_);
  os.writeU16(nextSsn_);
  writeRangeList(os, prevGaps_);
  writeRangeList(os, gaps_);
  os.writeU32(uint32_t(peerRwnd_));
  os.writeU8(inRtoRecovery_);
  os.writeU8(inFastRecovery_);
  model_->writeState(os, now);
  rto_.writeState(os, now);
  os.writeU32(firstTsn_);
  os.writeU32(sendTsn_);
  writeRangeSet(os, rtxSet_);
  os.writeU32(uint32_t(queue_.size()));
  for (size_t i = 0; i < queue_.size(); i++) {
    const Chunk& c = queue_[i];
    os.writeU32(c.data.length);
    os.writeBytes(c.data.payload, int(c.data.length));
    os.writeU32(c.data.tsn);
    os.writeU16(c.data.ssn);
    os.writeU16(c.data.streamId);
    c.packetState.writeState(os, now);
    os.writeU32(c.state);
    os.writeU32(c.transmissions);
    writeS64(os, ageOf(c.firstSentTime, now));
    os.writeU32(c.sentAfterTsn);
    os.writeU32(c.missIndications);
    // untimed_ is not written itself: the answer is stored per chunk, and readState() clears the
    // set.
    os.writeU8(isTimed(c));
  }
  writeS64(os, int64_t(chunksAcked_));
  writeS64(os, int64_t(chunksRetransmitted_));
  os.writeU32(bytesQueued_);
  for (uint32_t counter : counters_) os.writeU32(counter);
  os.writeU32(uint32_t(ptr - window_));
  os.writeU32(kWindowSize);
  os.writeBytes(window_, kWindowSize);
}

void SctpOutStream::readState(rdr::InStream& is) {
  plat::Time now = owner_->now();
  nextTsn_ = is.readU32();
  cumTsnAck_ = is.readU32();
  fastRecoveryExit_ = is.readU32();
  firstRoundTsn_ = is.readU32();
  nextSsn_ = is.readU16();
  readRangeList(is, prevGaps_);
  readRangeList(is, gaps_);
  peerRwnd_ = int32_t(is.readU32());
  inRtoRecovery_ = is.readU8() != 0;
  inFastRecovery_ = is.readU8() != 0;
  model_->readState(is, now);
  rto_.readState(is, now);
  firstTsn_ = is.readU32();
  sendTsn_ = is.readU32();
  readRangeSet(is, rtxSet_);
  untimed_.clear();
  uint32_t n = is.readU32();
  if (n > kMaxTsnAhead + 1) throw plat::ProtocolError("Too many queued SCTP chunks");
  // The send point must lie within the queue or just behind its end, or later lookups from
  // sendTsn_ would miss the unsent chunks.
  if (tsnLess(sendTsn_, firstTsn_) || tsnLess(firstTsn_ + n, sendTsn_))
    throw plat::ProtocolError("Bad SCTP send point");
  queue_.clear();
  // The old blocks go with releaseBlocks, after the packets that may refer to them.
  addBlock();
  uint8_t* fill = blocks_.back().get();
  for (uint32_t i = 0; i < n; i++) {
    queue_.push_back(Chunk{});
    Chunk& c = queue_.back();
    uint32_t len = is.readU32();
    // Checked before reserve(), which can only provide a range that fits in one block.
    if (len > kSctpMaxPacket) throw plat::ProtocolError("SctpDataChunk too large");
    fill = reserve(fill, len);
    const uint8_t* bytes = is.readBytes(fill, int(len));
    // readBytes() may return a pointer to bytes held elsewhere; the payload must lie in our own
    // block to outlive the read.
    if (bytes != fill) memcpy(fill, bytes, len);
    c.data.payload = fill;
    c.data.length = len;
    c.block = currentBlock();
    fill += len;
    c.data.tsn = is.readU32();
    c.data.ssn = is.readU16();
    c.data.streamId = is.readU16();
    c.packetState.readState(is, now);
    c.state = is.readU32();
    // The state is an index into counters_, with kMarked as the highest value.
    if (c.state > kMarked) throw plat::ProtocolError("Bad SCTP chunk state");
    c.transmissions = is.readU32();
    c.firstSentTime = rebase(readS64(is), now);
    c.sentAfterTsn = is.readU32();
    c.missIndications = is.readU32();
    c.timed = is.readU8() != 0;
    // The queue is indexed by TSN from firstTsn, and is unsent from sendTsn on.
    if (c.data.tsn != firstTsn_ + i) throw plat::ProtocolError("SCTP chunks out of order");
    if (tsnLess(c.data.tsn, sendTsn_) == (c.state == kUnsent))
      throw plat::ProtocolError("Bad SCTP chunk state");
  }
  chunksAcked_ = uint64_t(readS64(is));
  chunksRetransmitted_ = uint64_t(readS64(is));
  bytesQueued_ = is.readU32();
  for (uint32_t& counter : counters_) counter = is.readU32();
  uint32_t buffered = is.readU32(), size = is.readU32();
  if (size != kWindowSize || buffered > size)
    throw plat::ProtocolError("Bad SCTP write buffer state");
  // The window goes behind the last restored payload, or into a new block if it does not fit
  // there.
  placeWindow(fill);
  const uint8_t* bytes = is.readBytes(window_, kWindowSize);
  if (bytes != window_) memcpy(window_, bytes, kWindowSize);
  ptr = window_ + buffered;
  // Comes last, when the queue and the window refer only to new blocks, so that the old ones can
  // go.
  releaseBlocks();
}

}  // namespace io
