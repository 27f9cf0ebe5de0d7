/*
 * Parses RTP datagrams and keeps, per SSRC, the sequence and jitter state from which report blocks
 * and lists of missing packets are made. received() creates a Source for a new SSRC, lets
 * Source::update() judge the number, and goes on to the jitter when the packet is accepted.
 * report() reads the same state and also moves its interval marks, so a call changes what the next
 * one returns. An unknown SSRC yields an empty result.
 */
#include "tools/refviewer/RtpReceiver.h"

#include "tools/refviewer/PayloadReader.h"
#include "tools/refviewer/ViewerError.h"

namespace refviewer {

RtpHeader RtpHeader::parse(const std::string& datagram) {
  PayloadReader r(datagram, "RTP");
  RtpHeader h;
  uint8_t b0 = r.u8();
  uint8_t b1 = r.u8();
  if ((b0 & 0xC0) != 0x80) protocolError("RTP packet of version %d", b0 >> 6);
  h.marker = (b1 & 0x80) != 0;
  h.payloadType = b1 & 0x7F;
  h.seq = r.u16();
  h.timestamp = r.u32();
  h.ssrc = r.u32();
  if (h.ssrc == 0) protocolError("RTP packet with SSRC 0");
  for (int i = 0; i < (b0 & 0x0F); i++) h.csrcs.push_back(r.u32());
  if (b0 & 0x10) {
    r.u16();
    // The length counts 32-bit words after the four-byte extension header, so a length of 1 skips
    // 4 bytes.
    r.bytes(size_t(r.u16()) * 4);
  }
  size_t end = datagram.size();
  if (b0 & 0x20) {
    // The last octet counts the padding, itself included.
    size_t pad = end > 0 ? uint8_t(datagram[end - 1]) : 0;
    // The count may take all that is left, giving an empty payload, but not reach into the header,
    // or payloadLength below would wrap.
    if (pad == 0 || pad > r.left()) protocolError("RTP padding of %zu bytes does not fit", pad);
    end -= pad;
  }
  h.payloadOffset = datagram.size() - r.left();
  h.payloadLength = end - h.payloadOffset;
  return h;
}

bool isRtcp(const std::string& datagram) noexcept {
  return datagram.size() >= 4 && uint8_t(datagram[1]) >= 194 && uint8_t(datagram[1]) <= 223;
}

void RtpReceiver::Source::init(uint16_t seq) {
  baseSeq = seq;
  maxSeq = seq;
  badSeq = 0x10000 + 1;
  cycles = 0;
  received = 0;
  expectedPrior = 0;
  receivedPrior = 0;
  missing.clear();
}

bool RtpReceiver::Source::update(uint16_t seq) {
  // Modulo 65536, so going from 65535 to 0 is a step of 1, and a packet two behind gives 65534.
  uint16_t delta = uint16_t(seq - maxSeq);
  if (delta < kMaxDropout) {
    if (delta > 0) {
      // The numbers jumped over are missing until they arrive late.
      for (uint16_t s = uint16_t(maxSeq + 1); s != seq; s++)
        missing.insert(extendedMax() + uint16_t(s - maxSeq));
      // Must follow the loop above, which numbers the gap from the old extendedMax().
      if (seq < maxSeq) cycles += 0x10000;
      maxSeq = seq;
    }
  } else if (delta <= 0x10000 - kMaxMisorder) {
    if (seq == badSeq) {
      // Two packets in sequence after the jump: the sender restarted.
      init(seq);
    } else {
      badSeq = (uint32_t(seq) + 1) & 0xFFFF;
      return false;
    }
  } else {
    // Late or duplicate: the extended number lies just below the highest.
    uint32_t back = 0x10000 - delta;
    if (extendedMax() >= back) missing.erase(extendedMax() - back);
  }
  // Give up on what fell out of the window.
  uint32_t ext = extendedMax();
  while (!missing.empty() && ext - *missing.begin() >= kMaxDropout) missing.erase(missing.begin());
  received++;
  return true;
}

void RtpReceiver::received(const RtpHeader& h, uint32_t arrival) {
  auto [it, fresh] = sources.try_emplace(h.ssrc);
  Source& s = it->second;
  if (fresh) {
    s.init(h.seq);
    // Start just below the first packet, so that it counts as received.
    s.maxSeq = uint16_t(h.seq - 1);
    // With 0 first, maxSeq is 65535 and update() sees a wrap; adding 0x10000 there brings cycles
    // back to 0.
    s.cycles = h.seq == 0 ? 0u - 0x10000u : 0;
  }
  if (!s.update(h.seq)) return;
  // Interarrival jitter, RFC 3550 A.8, in the integer form scaled by 16.
  int32_t transit = int32_t(arrival - h.timestamp);
  if (s.haveTransit) {
    int32_t d = transit - s.transit;
    uint32_t ad = d < 0 ? uint32_t(0) - uint32_t(d) : uint32_t(d);
    // From zero, a difference of 160 gives 160, reported as 10; a second one adds 160 - 10, giving
    // 310, reported as 19.
    s.jitter16 += ad - ((s.jitter16 + 8) >> 4);
  }
  s.transit = transit;
  s.haveTransit = true;
}

RtpReport RtpReceiver::report(uint32_t ssrc) {
  RtpReport r;
  r.ssrc = ssrc;
  auto it = sources.find(ssrc);
  if (it == sources.end()) return r;
  Source& s = it->second;
  r.extendedHighestSeq = s.extendedMax();
  uint32_t expected = s.extendedMax() - s.baseSeq + 1;
  // Duplicates count as received, so this can go negative: 10, 11, 11, 12 expects 3, has 4, and
  // gives -1.
  int64_t lost = int64_t(expected) - int64_t(s.received);
  r.cumulativeLost = int32_t(lost > 0x7FFFFF ? 0x7FFFFF : lost < -0x800000 ? -0x800000 : lost);
  uint32_t expectedInterval = expected - s.expectedPrior;
  uint32_t receivedInterval = s.received - s.receivedPrior;
  s.expectedPrior = expected;
  s.receivedPrior = s.received;
  int64_t lostInterval = int64_t(expectedInterval) - int64_t(receivedInterval);
  if (expectedInterval != 0 && lostInterval > 0)
    r.fractionLost = uint8_t((uint64_t(lostInterval) << 8) / expectedInterval);
  r.jitter = s.jitter16 >> 4;
  return r;
}

std::vector<uint32_t> RtpReceiver::missing(uint32_t ssrc) const {
  auto it = sources.find(ssrc);
  if (it == sources.end()) return {};
  return {it->second.missing.begin(), it->second.missing.end()};
}

void RtpReceiver::giveUp(uint32_t ssrc, uint32_t extSeq) {
  auto it = sources.find(ssrc);
  if (it == sources.end()) return;
  auto& m = it->second.missing;
  m.erase(m.begin(), m.upper_bound(extSeq));
}

}  // namespace refviewer
