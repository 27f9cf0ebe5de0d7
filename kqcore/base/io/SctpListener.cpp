/*
 * Answers the passive side of the SCTP handshake without keeping per-peer state. Packets enter
 * through receivePacket, which may create associations, or through screen, which only tests
 * whether a cookie is good; both run process, which looks at the first chunk and passes it to
 * onInit or onCookieEcho. onInit packs the handshake values into a signed cookie, and onCookieEcho
 * rebuilds the association from that cookie alone, so both must use the same cookieKey_ and the
 * same path binding. Once the acceptor has been called, the listener's members must not be used
 * again.
 */
#include "kqcore/base/io/SctpListener.h"

#include <cstdarg>

#include "kqcore/base/io/Dgram.h"
#include "kqcore/base/io/Listener.h"
#include "kqcore/base/io/SctpIo.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/RandomSource.h"

namespace io {

// logLevel_ reads debug_, so debug_ must stay declared before it in the class. The level is
// sampled here once and log compares against that copy.
SctpListener::SctpListener(const plat::SharedPtr<DgramSwitch>& sw, int port, IoAcceptor* acceptor)
    : port_(port <= 0 ? kDefaultPort : uint16_t(port)),
      cookieKey_(makeSctpCookieKey()),
      logLevel_(debug_.level()),
      acceptor_(acceptor),
      switch_(sw) {
  if (acceptor_) switch_->registerAcceptor(this, port_, 0, true);
}

SctpListener::SctpListener(const plat::SharedPtr<DgramSwitch>& sw, int port, IoAcceptor* acceptor,
                           const plat::MBuf<unsigned char>& key)
    : port_(port <= 0 ? kDefaultPort : uint16_t(port)),
      cookieKey_(key),
      logLevel_(debug_.level()),
      acceptor_(acceptor),
      switch_(sw) {
  // Remote port 0 stands for no particular peer port. With a null switch nothing is registered and
  // packets can only come in through screen.
  if (acceptor_ && switch_) switch_->registerAcceptor(this, port_, 0, true);
}

SctpListener::~SctpListener() {
  if (switch_) switch_->registerAcceptor(this, port_, 0, false);
  switch_.reset();
}

// Needs a listener that was built with a switch; passing null unregisters the port.
void SctpListener::setAcceptor(IoAcceptor* acceptor) {
  acceptor_ = acceptor;
  switch_->registerAcceptor(this, port_, 0, acceptor != nullptr);
}

void SctpListener::log(int level, const char* format, ...) {
  if (level > logLevel_) return;
  va_list args;
  va_start(args, format);
  debug_.vlog(format, args);
  va_end(args);
}

void SctpListener::receivePacket(int length, const uint8_t* data) {
  process(*switch_->dgram(), length, data, true);
}

bool SctpListener::screen(Dgram& path, int length, const uint8_t* data) {
  // The switch would hand this listener only the packets to its port.
  if (length < 4 || sctpU16(data + 2) != port_) return false;
  return process(path, length, data, false);
}

bool SctpListener::process(Dgram& path, int length, const uint8_t* data, bool create) {
  if (length < kSctpCommonHeaderLen) {
    log(1, "Received a non-SCTP packet");
    return false;
  }
  uint16_t src = sctpU16(data), dst = sctpU16(data + 2);
  uint32_t tag = sctpU32(data + 4);
  log(3, "=> Received packet[%d->%d,%u]", src, dst, tag);
  log(3, "Processing packet for listening socket");
  try {
    // Only the first chunk is examined, and its 4-byte header must fit before its length is read.
    // That length counts the header too: with the 12-byte common header, a 40-byte packet allows 4
    // to 28, and 29 is skipped.
    if (length - kSctpCommonHeaderLen >= 4) {
      const uint8_t* p = data + kSctpCommonHeaderLen;
      int clen = sctpU16(p + 2);
      if (clen < 4 || clen > length - kSctpCommonHeaderLen) {
        log(1, "Skipping invalid chunk");
      } else {
        SctpChunkView c{clen, p};
        uint8_t type = c.type();
        // An INIT must carry tag 0, because the peer has not yet been told a tag; one with any
        // other tag ends in the "unexpectedly" log below.
        if (type == kSctpInit && src != 0 && tag == 0) {
          onInit(path, c, src);
        } else if (type == kSctpCookieEcho && src != 0) {
          // The association now owns the rest of the packet's handling.
          if (onCookieEcho(path, c, src, tag, create)) return true;
        } else if (type >= 12 && type != kSctpShutdownComplete) {
          log(1, "Received unknown chunk: type 0x%x", type);
        } else {
          log(1, "Received chunk unexpectedly: type %d", type);
        }
      }
    }
    log(3, "<= (end of packet)");
  } catch (plat::Exception& e) {
    // Parse errors end here, so a malformed packet counts as not handled instead of throwing into
    // the caller.
    log(1, "<= (end of packet, processing error: %s)", e.str());
  }
  return false;
}

void SctpListener::onInit(Dgram& path, SctpChunkView c, uint16_t srcPort) {
  SctpInit init;
  if (!readInitChunk(c, init)) {
    log(1, "Ignoring invalid INIT");
    return;
  }
  log(2, "-> Received INIT");
  uint32_t tag;
  // Zero is redrawn because it marks packets sent before a tag is known.
  do {
    plat::randomFill(&tag, sizeof tag);
  } while (tag == 0 || tag == 0xffffffff);
  log(2, "Choosing Verification Tag: %u", tag);
  uint32_t tsn;
  plat::randomFill(&tsn, sizeof tsn);
  uint8_t cookie[kSctpCookieLen];
  rdr::FixedMemOutStream cos(cookie, sizeof cookie);
  writeStateCookie(cos, cookieKey_, tag, c, tsn, SctpIo::clockNow(), sctpCookieBinding(&path));
  try {
    SctpPacketWriter packet(kSctpMaxPacket);
    // Ports are swapped for the reply, and the header carries the peer's own initiate tag; the tag
    // drawn above travels inside the chunk.
    writeCommonHeader(packet, port_, srcPort, init.initiateTag);
    writeInitAckChunk(packet, tag, kAdvertisedRwnd, 1, 1, tsn, cookie, kSctpCookieLen);
    log(2, "Sending INIT ACK packet -> %u:", init.initiateTag);
    log(2, "    Initiate Tag=%u, a_rwnd=%d, OS=%d, MIS=%d, %d-byte State Cookie", tag,
        int(kAdvertisedRwnd), 1, 1, kSctpCookieLen);
    path.sendBytes(packet.data(), packet.length());
  } catch (plat::Exception& e) {
    log(1, "Failed to send INIT ACK: %s", e.str());
  }
  log(2, "<- (end of INIT)");
}

bool SctpListener::onCookieEcho(Dgram& path, SctpChunkView c, uint16_t srcPort, uint32_t tag,
                                bool create) {
  SctpCookie cookie;
  uint32_t ownTag = tag;
  // The packet's tag must be 0 or the cookie's own: a copied cookie under
  // another tag is refused.
  if (!readStateCookie(c.data + 4, c.length - 4, cookieKey_, ownTag, SctpIo::clockNow(), cookie,
                       sctpCookieBinding(&path))) {
    log(1, "Ignoring invalid COOKIE ECHO");
    return false;
  }
  // Screening stops after the cookie check: no COOKIE ACK is sent and no association is made.
  if (!create) return true;
  log(2, "-> Received COOKIE ECHO");
  // Declared outside the try so the handler can tell a failure before construction, when it is
  // still null, from one after it.
  SctpIo* io = nullptr;
  try {
    SctpPacketWriter packet(kSctpMaxPacket);
    writeCommonHeader(packet, port_, srcPort, cookie.peer.initiateTag);
    writeCookieAckChunk(packet);
    log(2, "Sending COOKIE ACK packet -> %u", cookie.peer.initiateTag);
    path.sendBytes(packet.data(), packet.length());
    io = new SctpIo(port_, srcPort);
    io->setMtuProbing(probing_);
    io->setCookieKey(cookieKey_);
    io->setDebug(debug_);
    io->startAccepted(switch_, cookie.ownTag, cookie.peer.initiateTag, cookie.peer.aRwnd,
                      cookie.ownInitialTsn, cookie.peer.initialTsn, cookie.created);
  } catch (plat::Exception& e) {
    log(1, "Failed to send COOKIE ACK: %s", e.str());
    if (io) io->shutdown(false, false);
    return false;
  }
  // Logged before the acceptor runs, since ioAccept may destroy this listener; process likewise
  // returns at once on true without logging.
  log(2, "<- (end of COOKIE ECHO)");
  log(3, "<= (end of packet)");
  if (!acceptor_) {
    io->shutdown(false, false);
    return true;
  }
  try {
    acceptor_->ioAccept(io);
  } catch (plat::Exception&) {
    // The acceptor kept no reference; it may have dropped this listener's
    // peer too, so nothing of the listener is touched here.
    io->shutdown(false, false);
  }
  return true;
}

}  // namespace io
