/*
 * Turns DATA chunks into an ordered byte stream and works out when and what to acknowledge.
 * handleData delivers the chunk at nextTsn_ and then drains what the queue can add; later TSNs
 * wait in the queue and are noted in received_, the source of a SACK's gap blocks. Two budgets
 * bound memory: rwnd_ counts payload bytes, allowance_ the unused part of queue slots. Draining
 * the queue and reading up to a checkpoint give them back. scheduleSack runs after a packet's
 * chunks and arms the timer or sends directly.
 */
#include "kqcore/base/io/SctpInStream.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "kqcore/base/io/Dgram.h"
#include "kqcore/base/io/SctpDebug.h"
#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/Exception.h"

namespace io {

namespace {

// Queue slots hold a full-size payload buffer, so a 40-byte chunk wastes 1460 of the 1500 bytes
// and a placeholder wastes them all; allowance_ pays for that waste.
constexpr uint32_t kSlotCost = kSctpMaxPacket;

// Serial comparison that survives wraparound: for 65535 and 0 the difference is 65535, which is -1
// as int16_t, so 65535 comes before 0.
bool ssnLess(uint16_t a, uint16_t b) {
  return int16_t(uint16_t(a - b)) < 0;
}

}  // namespace

SctpInStream::SctpInStream(SctpStreamCallback* owner)
    : rdr::MemIoStream(nullptr, -1, -1),
      owner_(owner),
      sackTimer_(this),
      logLevel_(owner->debug().level()) {}

SctpInStream::~SctpInStream() {
  sackTimer_.stop();
  queue_.clear();
  received_.clear();
}

void SctpInStream::log(int level, const char* format, ...) {
  if (level > logLevel_) return;
  va_list args;
  va_start(args, format);
  owner_->debug().vlog(format, args);
  va_end(args);
}

int SctpInStream::packetMtu() {
  int mtu = owner_->mtu();
  return mtu < 1 ? kSctpMaxPacket : std::min(mtu, kSctpMaxPacket);
}

// Invalid and stale chunks leave immediateSack untouched, so callers must initialise it.
bool SctpInStream::handleData(SctpChunkView chunk, bool& immediateSack) {
  SctpData d;
  // A payload beyond one 1500-byte slot cannot come from a peer of ours and
  // would not fit the reassembly slot.
  if (!readDataChunk(chunk, d) || d.length > kSctpMaxPacket) {
    log(1, "Ignoring invalid DATA chunk");
    return false;
  }
  if (logLevel_ >= 3)
    log(3, "-> Received DATA: TSN=%u, SID=%u, SSN=%u, PPID=%u, IUBE=%d%d%d%d", d.tsn, d.streamId,
        d.ssn, d.ppid, (d.flags & kSctpFlagI) != 0, (d.flags & kSctpFlagU) != 0,
        (d.flags & kSctpFlagB) != 0, (d.flags & kSctpFlagE) != 0);
  if (tsnLess(d.tsn, nextTsn_)) {
    log(3, "<- (end of DATA, stale TSN)");
    return true;
  }
  bool immediate = false;
  bool taken;
  if (d.tsn != nextTsn_) {
    taken = queueChunk(d, immediate);
  } else {
    taken = deliver(d, immediate);
    if (taken) {
      drain();
      flush();
      owner_->markReadable();
    }
  }
  if (taken && (d.flags & kSctpFlagI)) {
    log(3, "Scheduling immediate SACK, SACK-IMMEDIATELY requested");
    immediate = true;
  }
  if (logLevel_ >= 3) log(3, "<- (end of DATA)");
  immediateSack = immediate;
  return taken;
}

bool SctpInStream::deliver(const SctpData& d, bool& immediate) {
  if (d.streamId != 0) {
    log(3, "Ignoring chunk for SID=%u", d.streamId);
    return true;
  }
  if (d.flags & kSctpFlagU) {
    log(3, "Ignoring Unordered chunk");
    return true;
  }
  if (uint32_t(d.length) > rwnd_) {
    log(3, "Scheduling immediate SACK, data exceeds rwnd");
    immediate = true;
    return false;
  }
  bool begin = d.flags & kSctpFlagB;
  // A first fragment may skip SSNs forward but not go back, while later fragments must match
  // exactly: with nextSsn_ at 5, a beginning chunk with SSN 7 passes this test and a middle one
  // does not.
  if (begin ? ssnLess(d.ssn, nextSsn_) : d.ssn != nextSsn_) {
    log(3, "Ignoring chunk with unexpected SSN");
    return true;
  }
  if (begin != expectBegin_) {
    log(3, "Ignoring chunk with unexpected Beginning bit");
    return true;
  }
  if (logLevel_ >= 3) log(3, "Returning next chunk: TSN=%u SSN=%u", d.tsn, d.ssn);
  // Outside Established the bytes are dropped and cost no window, yet the TSN still advances so
  // that the acknowledgement covers them.
  if (owner_->state() == SctpState::Established) {
    writeBytes(d.payload, d.length);
    delivered_ += uint64_t(d.length);
    rwnd_ -= uint32_t(d.length);
  }
  bool end = d.flags & kSctpFlagE;
  expectBegin_ = end;
  nextSsn_ = end ? uint16_t(d.ssn + 1) : d.ssn;
  nextTsn_ += 1;
  return true;
}

void SctpInStream::drain() {
  while (!queue_.empty()) {
    Slot& s = queue_.front();
    // The placeholder of a TSN that has just arrived in order.
    if (!s.present && tsnLess(s.chunk.tsn, nextTsn_)) {
      allowance_ += kSlotCost;
      queue_.erase(0);
      continue;
    }
    PLAT_ASSERT(!tsnLess(s.chunk.tsn, nextTsn_));
    if (s.chunk.tsn != nextTsn_ || !s.present) break;
    // Undoes the charges made by queueChunk. deliver charges the window again, so returning the
    // length first also guarantees that its window test passes, as the assertion below requires.
    allowance_ += kSlotCost - s.chunk.length;
    rwnd_ += s.chunk.length;
    SctpData d{s.flags, s.chunk.tsn,     s.chunk.streamId,   s.chunk.ssn,
               0,       s.chunk.payload, int(s.chunk.length)};
    bool immediate = false;
    bool accepted = deliver(d, immediate);
    PLAT_ASSERT(accepted);
    received_.erase(s.chunk.tsn);
    queue_.erase(0);
  }
}

// Stores an early chunk at its distance from the queue's first TSN, adding placeholders so that
// slot i holds first + i. The limits are checked before anything changes, so a refusal leaves the
// queue and both budgets intact.
bool SctpInStream::queueChunk(const SctpData& d, bool& immediate) {
  uint32_t length = uint32_t(d.length);
  if (length > rwnd_) {
    log(3, "Scheduling immediate SACK, data exceeds rwnd");
    immediate = true;
    return false;
  }
  uint32_t cost = kSlotCost - length;
  Slot* slot;
  if (queue_.empty()) {
    if (allowance_ < cost) {
      log(3, "Scheduling immediate SACK, data exceeds wasted space allowance");
      immediate = true;
      return false;
    }
    queue_.push_back(Slot{});
    slot = &queue_.back();
    allowance_ -= cost;
  } else {
    uint32_t first = queue_.front().chunk.tsn;
    int64_t dist = int32_t(d.tsn - first);
    int64_t size = int64_t(queue_.size());
    if (dist >= 0 && dist < size) {
      slot = &queue_[size_t(dist)];
      if (slot->present) {
        log(3, "Chunk already queued: TSN=%u", d.tsn);
        return false;
      }
      // The placeholder was charged 1500 bytes; giving back the length leaves the usual charge of
      // 1500 - length.
      allowance_ += length;
    } else {
      if (size > 65534 || dist > 65535 || dist < -65535) {
        log(3, "Dropping packet due to excessive queue depth");
        return false;
      }
      // With only 102 queued, 105 has distance 3 and needs 2 placeholders (103, 104), costing 2 *
      // 1500 plus its own waste. An arriving 99 has distance -3 and also needs 2 (101, 100).
      uint64_t extra = uint64_t(dist < 0 ? -dist - 1 : dist - size);
      uint64_t needed = extra * kSlotCost + cost;
      if (allowance_ < needed) {
        log(3, "Scheduling immediate SACK, data exceeds wasted space allowance");
        immediate = true;
        return false;
      }
      if (dist < 0) {
        for (uint64_t i = 0; i < extra; i++) {
          queue_.insert(0, Slot{});
          queue_.front().chunk.tsn = first - 1 - uint32_t(i);
        }
        queue_.insert(0, Slot{});
        slot = &queue_.front();
      } else {
        uint32_t last = first + uint32_t(size) - 1;
        for (uint64_t i = 0; i < extra; i++) {
          queue_.push_back(Slot{});
          queue_.back().chunk.tsn = last + 1 + uint32_t(i);
        }
        queue_.push_back(Slot{});
        slot = &queue_.back();
      }
      allowance_ -= uint32_t(needed);
    }
  }
  rwnd_ -= length;
  memcpy(slot->chunk.payload, d.payload, length);
  slot->chunk.length = length;
  slot->chunk.tsn = d.tsn;
  slot->chunk.ssn = d.ssn;
  slot->chunk.streamId = d.streamId;
  slot->flags = d.flags;
  slot->present = true;
  received_.insert(d.tsn, d.tsn + 1);
  log(3, "Queued chunk for reassembly: TSN=%u", d.tsn);
  return true;
}

// The SACK waits 40 ms only if the packet was accepted, asks for nothing immediate, leaves the
// queue empty and follows no pending one. From idle, packet one starts that delay, packet two cuts
// it to 0, and packet three sends directly if the timer has not run yet. pendingPackets_ starts at
// 1, so the very first packet is not delayed.
void SctpInStream::scheduleSack(int dataChunks, bool accepted, bool immediate) {
  if (dataChunks == 0) return;
  int p = pendingPackets_;
  pendingPackets_ = p + 1;
  const char* reason;
  if (owner_->state() == SctpState::ShutdownSent) {
    reason = "SHUTDOWN-SENT";
  } else {
    bool calm = accepted && queue_.empty();
    if (p < 1 && calm && !immediate) {
      if (!sackTimer_.isArmed()) {
        if (logLevel_ >= 3) log(3, "Marking SACK pending, sending SACK in %dms", kDelayedSackMs);
        sackTimer_.start(kDelayedSackMs);
      } else {
        if (logLevel_ >= 3) log(3, "Marking SACK pending, SACK already scheduled");
      }
      return;
    }
    if (!queue_.empty())
      reason = "gap in queue";
    else if (!calm)
      reason = "all DATA chunks in packet already received";
    else if (p >= 1)
      reason = "SACK already pending";
    else
      reason = "immediate SACK requested for chunk";
  }
  log(3, "Scheduling immediate SACK, %s", reason);
  if (sackTimer_.isArmed() && sackTimer_.getInterval() == 0) {
    if (pendingPackets_ < 3) {
      log(3, "  (SACK timer already started, coalescing)");
      return;
    }
    log(3, "  (SACK timer already started, handling now)");
    // The timer stays armed after a successful send; handleTimeout then finds nothing pending.
    if (sendSack()) pendingPackets_ = 0;
  } else {
    sackTimer_.start(0);
  }
}

void SctpInStream::cancelSack() {
  sackTimer_.stop();
  pendingPackets_ = 0;
}

// SHUTDOWN takes 8 bytes and already carries the cumulative ack, so in SHUTDOWN-SENT a SACK is
// added only for gaps. A SACK takes 16 bytes plus 4 per gap: 100 bytes hold at most 21 gaps. With
// mustFit a shortage writes nothing instead of cutting gaps.
bool SctpInStream::writeAck(SctpPacketWriter& packet, bool mustFit, int room) {
  bool shutdown = owner_->state() == SctpState::ShutdownSent;
  if (shutdown && mustFit) return false;
  int gaps = int(received_.count());
  bool sack = !shutdown || gaps > 0;
  int fixed = (shutdown ? 8 : 0) + (sack ? 16 : 0);
  if (fixed + (sack ? 4 * gaps : 0) > room) {
    if (mustFit) return false;
    gaps = std::max((room - fixed) / 4, 0);
  }
  if (shutdown) writeShutdownChunk(packet);
  if (sack) writeSack(packet, gaps);
  return true;
}

void SctpInStream::writeShutdownChunk(SctpPacketWriter& packet) {
  log(3, "Sending SHUTDOWN chunk, Cumulative TSN Ack=%u", nextTsn_ - 1);
  io::writeShutdownChunk(packet, nextTsn_ - 1);
}

void SctpInStream::writeSack(SctpPacketWriter& packet, int gaps) {
  uint32_t ack = nextTsn_ - 1;
  uint32_t aRwnd = rwnd_ < uint32_t(packetMtu()) ? 0 : rwnd_;
  // Gap ends are sent as 16-bit offsets from the cumulative ack, so trailing ranges that reach too
  // far are cut: with ack 99, TSN 70099 lies 70000 above it and is left out.
  int n = std::min(gaps, int(received_.count()));
  while (n > 0 && received_[size_t(n - 1)].end - 1 - ack >= 65536) n--;
  PLAT_ASSERT(!n || tsnLess(ack + 1, received_[0].start));
  if (logLevel_ >= 3)
    log(3, "Sending SACK chunk, Cumulative TSN Ack=%u, Advertised Rwnd=%u", ack, aRwnd);
  writeSackChunk(packet, ack, aRwnd, received_.ranges(), n);
  if (logLevel_ >= 3)
    for (int i = 0; i < n; i++)
      log(3, "    gap ACK [%u, %u]", received_[size_t(i)].start, received_[size_t(i)].end - 1);
}

// Returns false only after a drop, when the timer is rearmed and callers must keep
// pendingPackets_; other send failures go to the owner and count as done.
bool SctpInStream::sendSack() {
  SctpPacketWriter packet(packetMtu());
  owner_->startPacket(packet);
  if (logLevel_ >= 3) log(3, "-> Sending SACK packet -> %u", owner_->peerTag());
  writeAck(packet, false, packet.spaceAvailable());
  if (logLevel_ >= 3) log(3, "<- (end of SACK packet)");
  if (packet.length() <= kSctpCommonHeaderLen) return true;
  try {
    owner_->dgram()->sendBytes(packet.data(), packet.length());
  } catch (DgramDropException&) {
    log(1, "SACK dropped, resending in %dms", kDelayedSackMs);
    sackTimer_.start(kDelayedSackMs);
    return false;
  } catch (plat::Exception& e) {
    log(1, "Failed to send SACK: %s", e.str());
    owner_->transportError(e);
  }
  return true;
}

bool SctpInStream::piggybackSack(SctpPacketWriter& packet, bool mustFit, int room) {
  if (!sackTimer_.isArmed()) return false;
  if (!writeAck(packet, mustFit, room)) return false;
  pendingPackets_ = 0;
  return true;
}

bool SctpInStream::handleTimeout(plat::Timer*) {
  log(3, "=> Handling SACK timer");
  if (pendingPackets_ == 0) {
    log(3, "Already SACKed end of burst");
  } else if (sendSack()) {
    pendingPackets_ = 0;
  }
  log(3, "<= (end of SACK timer)");
  return false;
}

void SctpInStream::setCheckpoint() {
  rdr::MemIoStream::setCheckpoint();
  // Only bytes read since the last checkpoint reopen the window: 5000 delivered with 2000 unread
  // means 3000 read, and 1000 at the last checkpoint leaves 2000 to return.
  uint64_t read = delivered_ - uint64_t(std::max(unread(), 0));
  uint32_t consumed = uint32_t(read - readAtCheckpoint_);
  readAtCheckpoint_ = read;
  // Tests the window before the increase. The SACK goes out later from the timer, so it carries
  // the enlarged value, and pendingPackets_ must be at least 1 or handleTimeout would skip it.
  if (rwnd_ < 4 * uint32_t(packetMtu())) {
    log(2, "Scheduling immediate SACK, space released from receive buffers");
    sackTimer_.start(0);
    pendingPackets_ = std::max(pendingPackets_, 1);
  }
  rwnd_ += consumed;
}

void SctpInStream::writeState(rdr::OutStream& out) {
  rdr::MemIoStream::writeState(out);
  out.writeU32(rwnd_);
  out.writeU32(allowance_);
  out.writeU32(nextTsn_);
  out.writeU16(nextSsn_);
  out.writeU8(expectBegin_);
  out.writeU32(uint32_t(queue_.size()));
  for (size_t i = 0; i < queue_.size(); i++) {
    queue_[i].chunk.write(out);
    out.writeU8(queue_[i].flags);
    out.writeU8(queue_[i].present);
  }
  writeRangeSet(out, received_);
  out.writeU32(uint32_t(pendingPackets_));
}

// The SCTP fields are parsed into locals and assigned only after the checks, so a bad form leaves
// them unchanged; the base stream's own state is read before that.
void SctpInStream::readState(rdr::InStream& in) {
  rdr::MemIoStream::readState(in);
  uint32_t rwnd = in.readU32(), allowance = in.readU32(), nextTsn = in.readU32();
  uint16_t nextSsn = in.readU16();
  bool expectBegin = in.readU8() != 0;
  uint32_t slots = in.readU32();
  if (slots > 65536) throw plat::ProtocolError("Too many SCTP reassembly slots");
  plat::CircularVector<Slot> queue;
  for (uint32_t i = 0; i < slots; i++) {
    queue.push_back(Slot{});
    Slot& s = queue.back();
    s.chunk.read(in);
    s.flags = in.readU8();
    s.present = in.readU8() != 0;
    // The queue is indexed by TSN: its slots must follow one another.
    if (s.chunk.tsn != queue.front().chunk.tsn + i)
      throw plat::ProtocolError("SCTP reassembly slots out of order");
  }
  TsnRangeSet received;
  readRangeSet(in, received);
  uint32_t pending = in.readU32();
  // What the stream relies on: the windows never exceed their start, and
  // only TSNs above the next expected one wait.
  if (rwnd > kInitialWindow || allowance > kInitialWindow ||
      (received.count() && !tsnLess(nextTsn, received[0].start)) ||
      (slots && !tsnLess(nextTsn, queue.front().chunk.tsn) && queue.front().present))
    throw plat::ProtocolError("Bad SCTP receive stream state");
  rwnd_ = rwnd;
  allowance_ = allowance;
  nextTsn_ = nextTsn;
  nextSsn_ = nextSsn;
  expectBegin_ = expectBegin;
  std::swap(queue_, queue);
  std::swap(received_, received);
  pendingPackets_ = int(std::min<uint32_t>(pending, 0x7fffffff));
  // These counters are not in the form. Taking the unread bytes as delivered and none as read
  // makes the next checkpoint return only bytes read from here on.
  delivered_ = uint64_t(std::max(unread(), 0));
  readAtCheckpoint_ = 0;
}

}  // namespace io
