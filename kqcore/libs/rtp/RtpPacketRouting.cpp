// The datagram side of the peer connection: RTP and RTCP share one flow
// (rtcp-mux); packets go to tracks by SSRC, and those of SSRCs not mapped yet
// wait for the next rebuild of the maps.
#include <algorithm>
#include <cstring>
#include <string>

#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/libs/rtp/RtpPacket.h"
#include "kqcore/libs/rtp/RtpPeerConnection.h"

namespace rtp {

void RtpPeerConnection::logPacketError(const plat::Exception& e) {
  char text[plat::Exception::kDisplaySize];
  e.display(text, sizeof(text));
  logSrc().info("Error handling packet: %s", text);
}

// Handles at most one batch per call. No datagram, or one under 4 bytes, ends the batch early, and
// an exception from a track is logged and ends it too; what has not been received by then is left
// to a later call.
void RtpPeerConnection::dgramReadable(io::Dgram* dgram) {
  // Media of a peer that has come back starts before its packets are read.
  if (peerAway_) checkPeer();
  try {
    // Held packets go first, so that they reach their tracks ahead of the newer ones read below.
    if (mappingChanged_) processQueue();
    int batch = io::dgramBatchSizeParam();
    for (int i = 0; i < batch; i++) {
      std::optional<rdr::Bytes> d = dgram->receive();
      if (!d || d->length < 4) break;
      if (!handlePacket(d->length, d->data)) queuePacket(d->length, d->data);
    }
  } catch (plat::Exception& e) {
    logPacketError(e);
  }
}

// RTP and RTCP are told apart by the second byte. As RTP, 194..223 would be a set marker bit with
// payload types 66..95, so those types cannot be used with the marker on this flow.
bool RtpPeerConnection::isRtcp(int length, const uint8_t* bytes) const {
  return length >= 4 && bytes[1] >= 194 && bytes[1] <= 223;
}

// False means that an SSRC is not mapped and the caller should hold the packet. Malformed packets
// return true, which drops them, since a new mapping would not help them.
bool RtpPeerConnection::handlePacket(int length, const uint8_t* bytes) {
  return isRtcp(length, bytes) ? handleRtcp(length, bytes) : handleRtp(length, bytes);
}

bool RtpPeerConnection::handleRtp(int length, const uint8_t* bytes) {
  RtpPacket p = RtpPacket::parse(length, bytes);
  if (!p.valid) return true;
  auto remote = remoteSsrcs_.find(p.ssrc);
  if (remote != remoteSsrcs_.end()) {
    // The copied pointer keeps the track alive through the call even if its map entry goes away.
    plat::SharedPtr<Track> t = remote->second;
    t->rtpReceived(p, now());
    return true;
  }
  auto local = localSsrcs_.find(p.ssrc);
  if (local != localSsrcs_.end()) {
    plat::SharedPtr<Track> t = local->second;
    // The track is told of the collision, but the packet still counts as unknown and is held.
    t->ownSsrcReceived();
  }
  debugLog_.log(1, "Received RTP packet with unknown SSRC");
  return false;
}

bool RtpPeerConnection::handleRtcp(int length, const uint8_t* bytes) {
  // The member reader keeps its records' storage between datagrams; no
  // track call leads back here.
  reader_.read(length, bytes);
  if (!reader_.valid()) return true;
  bool unknown = false;
  handleRtcpRecords(reader_.records(), unknown);
  if (unknown) debugLog_.log(1, "Received RTCP packet with unknown SSRC");
  return !unknown;
}

// NACKs are handled in a pass of their own, before a BYE in the same datagram can erase the sender
// they need. `unknown` is set but not cleared here: one unmapped part gets the whole datagram
// held, and a retry delivers its known parts again.
void RtpPeerConnection::handleRtcpRecords(const std::vector<RtcpReader::Record>& records,
                                          bool& unknown) {
  auto find = [](const std::map<uint32_t, plat::SharedPtr<Track>>& map, uint32_t ssrc) {
    auto it = map.find(ssrc);
    return it == map.end() ? plat::SharedPtr<Track>() : it->second;
  };
  for (const RtcpReader::Record& r : records) {
    if (r.packetType != kRtcpRtpfb || r.count != kRtcpFmtNack) continue;
    plat::SharedPtr<Track> t = find(localSsrcs_, r.mediaSsrc);
    // Both SSRCs must lead to the same track. `t` is tested first because two failed lookups would
    // compare equal.
    if (t && t == find(remoteSsrcs_, r.senderSsrc))
      t->handleNack(int(r.nackSeqs.size()), r.nackSeqs.data());
    else
      unknown = true;
  }
  plat::Time arrival = now();
  for (const RtcpReader::Record& r : records) {
    // Looked up afresh for each record, so a record behind a BYE of its source finds no track.
    plat::SharedPtr<Track> sender = find(remoteSsrcs_, r.senderSsrc);
    switch (r.packetType) {
      case kRtcpSr:
      case kRtcpRr:
      case kRtcpXr:
        if (sender)
          sender->reportReceived(r, arrival);
        else
          unknown = true;
        break;
      case kRtcpSdes:
        break;
      case kRtcpBye: {
        // Only the mapping goes; later packets of these sources count as unknown.
        for (uint32_t s : r.byeSsrcs) remoteSsrcs_.erase(s);
        if (logSrc().enabled(plat::LogSrc::kDebug)) {
          std::string list;
          for (uint32_t s : r.byeSsrcs) list += (list.empty() ? "" : ",") + std::to_string(s);
          logSrc().debug("Received BYE (SSRC=%s reason=%s)", list.c_str(),
                         r.byeReason.isNull() ? "<unknown>" : r.byeReason.get());
        }
        break;
      }
      case kRtcpApp:
        if (sender)
          sender->resumeAckReceived(r.appValue);
        else
          unknown = true;
        break;
      case kRtcpRtpfb:
        if (r.count != kRtcpFmtPauseResume) break;
        // Requests concern a stream of ours and are routed by target. PAUSED and REFUSED tell of
        // the sender's own stream, so they are routed by sender, and one with another target is
        // skipped without being held.
        if (r.pauseResume == RtcpReader::PAUSE || r.pauseResume == RtcpReader::RESUME) {
          plat::SharedPtr<Track> target = find(localSsrcs_, r.targetSsrc);
          if (target)
            target->pauseResumeRequest(r);
          else
            unknown = true;
        } else if (r.pauseResume == RtcpReader::PAUSED || r.pauseResume == RtcpReader::REFUSED) {
          if (r.senderSsrc != r.targetSsrc) break;
          if (sender)
            sender->pauseResumeNotification(r);
          else
            unknown = true;
        }
        break;
      case kRtcpPsfb: {
        if (r.count != kRtcpFmtFir) break;
        plat::SharedPtr<Track> t = find(localSsrcs_, r.mediaSsrc);
        if (t && t == sender)
          t->handleFir(int(r.firSsrcs.size()), r.firSsrcs.data());
        else
          unknown = true;
        break;
      }
      default:
        debugLog_.log(1, "Received unknown RTCP packet");
        break;
    }
  }
}

// Copies the bytes, since the datagram lives only during the call. Packets that are too large or
// find the queue full are dropped. The timer runs from the first held packet, and later ones do
// not restart it.
void RtpPeerConnection::queuePacket(int length, const uint8_t* bytes) {
  if (length > int(sizeof(HeldPacket::bytes)) || heldPackets_.size() >= kMaxHeldPackets) return;
  if (!queueTimer_.isArmed()) queueTimer_.start(kHoldMs);
  auto held = std::make_unique<HeldPacket>();
  held->length = length;
  std::memcpy(held->bytes, bytes, size_t(length));
  heldPackets_.push_back(std::move(held));
}

void RtpPeerConnection::processQueue() {
  queueTimer_.stop();
  plat::CircularVector<std::unique_ptr<HeldPacket>, 4> taken;
  // The queue is emptied first because packets that are still unknown are put back into
  // heldPackets_ by the loop below, which must not meet them again.
  std::swap(taken, heldPackets_);
  bool handle = mappingChanged_;
  if (!taken.empty())
    debugLog_.log(1, "%s %u queued packet(s)", handle ? "Handling" : "Discarding",
                  unsigned(taken.size()));
  if (!handle) return;
  // Cleared before the loop, so a mapping change that comes up while a packet is handled stays
  // noted for the next call.
  mappingChanged_ = false;
  for (size_t i = 0; i < taken.size(); i++) {
    const HeldPacket& p = *taken[i];
    if (!handlePacket(p.length, p.bytes)) queuePacket(p.length, p.bytes);
  }
}

}  // namespace rtp
