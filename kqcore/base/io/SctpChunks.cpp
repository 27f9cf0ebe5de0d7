/*
 * Translates between SCTP packets and the structures of the association code. SctpPacketReader
 * splits a packet into chunk views, the read functions check and decode one view each, and the
 * write functions append chunks, padded to 4 bytes, behind the common header. Views and payload
 * pointers refer to the received packet, which must outlive them. The state cookie carries the
 * handshake's values through the peer under a MAC, so they can be recovered from the cookie when
 * it is echoed.
 */
#include "kqcore/base/io/SctpChunks.h"

#include <mbedtls/md.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "kqcore/base/io/Dgram.h"
#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/RandomSource.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/base/plat/Utf8.h"
#include "kqcore/base/rdr/InStream.h"
#include "kqcore/base/rdr/OutStream.h"

namespace io {

namespace {

// Shared by the readers of the whole process, hence atomic.
std::atomic<uint64_t> droppedCount{0};

void writeZeros(rdr::OutStream& os, int n) {
  static const uint8_t zeros[64] = {};
  while (n > 0) {
    int c = std::min(n, int(sizeof zeros));
    os.writeBytes(zeros, c);
    n -= c;
  }
}

// The length counts these 4 header bytes but not the padding after the value, and must fit in 16
// bits.
void chunkHeader(rdr::OutStream& os, uint8_t type, uint8_t flags, int length) {
  os.writeU8(type);
  os.writeU8(flags);
  os.writeU16(uint16_t(length));
}

// A chunk whose value is the given bytes, padded.
void simpleChunk(rdr::OutStream& os, uint8_t type, const void* value, int length) {
  chunkHeader(os, type, 0, 4 + length);
  if (length > 0) os.writeBytes(value, length);
  writeZeros(os, sctpPadded(length) - length);
}

// A chunk holding one parameter or cause (type/code, length, value).
void tlvChunk(rdr::OutStream& os, uint8_t type, uint16_t code, const void* value, int length) {
  // The chunk header and the inner header take 4 bytes each. With 5 value bytes the chunk says 13,
  // the parameter says 9, and 3 zeros bring the total to 16.
  chunkHeader(os, type, 0, 8 + length);
  os.writeU16(code);
  os.writeU16(uint16_t(4 + length));
  if (length > 0) os.writeBytes(value, length);
  writeZeros(os, sctpPadded(length) - length);
}

// Keeps a window announced by the peer within the positive range of a signed 32-bit integer.
uint32_t capRwnd(uint32_t v) {
  return std::min<uint32_t>(v, 0x7fffffff);
}

void initFixed(rdr::OutStream& os, uint32_t tag, uint32_t aRwnd, uint16_t out, uint16_t in,
               uint32_t tsn) {
  os.writeU32(tag);
  os.writeU32(aRwnd);
  os.writeU16(out);
  os.writeU16(in);
  os.writeU32(tsn);
}

// Offsets count from the chunk header, so the caller must have checked that the chunk has at least
// 20 bytes.
void readInitFixed(const uint8_t* p, SctpInit& out) {
  out.initiateTag = sctpU32(p + 4);
  out.aRwnd = capRwnd(sctpU32(p + 8));
  out.outStreams = sctpU16(p + 12);
  out.inStreams = sctpU16(p + 14);
  out.initialTsn = sctpU32(p + 16);
}

constexpr uint16_t kParamStateCookie = 7;

// Walks the parameters after the fixed INIT fields; false when one is
// malformed or a second State Cookie shows up. `cookie` may be null.
bool walkInitParams(SctpChunkView c, std::vector<uint8_t>* cookie, bool& haveCookie) {
  haveCookie = false;
  int off = 20;
  // Padding may carry off past the end of the chunk; the difference then turns negative and ends
  // the loop.
  while (c.length - off > 4) {
    int plen = sctpU16(c.data + off + 2);
    if (plen < 4 || plen > c.length - off) return false;
    // With a null cookie, as for an INIT, a State Cookie is stepped over like any other parameter.
    if (cookie && sctpU16(c.data + off) == kParamStateCookie) {
      if (haveCookie) return false;
      haveCookie = true;
      cookie->assign(c.data + off + 4, c.data + off + plen);
    }
    off += sctpPadded(plen);
  }
  return true;
}

const uint8_t kCookieId[12] = {'K', 'q', 'S', 'c', 't', 'p', 'C', 'o', 'o', 'k', 'i', 'e'};
// Cookie layout before the MAC: 12 bytes of identifier, 4 of own tag, 16 of the peer's INIT
// fields, 4 of own initial TSN and 8 of creation time, 44 in all.
constexpr int kCookieMacOffset = 44;
// 600 seconds in 100-ns units.
constexpr plat::Time kCookieLifetime = 6000000000LL;

// Over the cookie's first bytes and the addresses it was made for, which
// stay off the wire: a key shared by many peers then still ties each cookie
// to the path whose INIT it answered.
void cookieMac(const plat::MBuf<unsigned char>& key, const uint8_t* cookie,
               std::string_view binding, uint8_t out[32]) {
  uint8_t input[kCookieMacOffset + 256];
  // At most 256 bytes of the binding enter the MAC, which keeps the copy below within the stack
  // buffer.
  size_t bound = std::min(binding.size(), sizeof input - kCookieMacOffset);
  memcpy(input, cookie, kCookieMacOffset);
  if (bound) memcpy(input + kCookieMacOffset, binding.data(), bound);
  int rc = mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), key.data(),
                           size_t(key.length()), input, kCookieMacOffset + bound, out);
  if (rc != 0) throw plat::Exception("Cookie MAC failed");
}

const char* const kCauseNames[] = {
    "Invalid Stream Identifier",
    "Missing Mandatory Parameter",
    "Stale Cookie Error",
    "Out of Resource",
    "Unresolvable Address",
    "Unrecognized Chunk Type",
    "Invalid Mandatory Parameter",
    "Unrecognized Parameters",
    "No User Data",
    "Cookie Received While Shutting Down",
    "Restart of an Association with New Addresses",
    "User Initiated Abort",
    "Protocol Violation",
};

}  // namespace

// Accepts a packet as a whole or not at all: one chunk with a bad length drops those before it
// too, and the packet is counted. A packet with only the common header is accepted with no chunks.
bool SctpPacketReader::parse(int length, const uint8_t* data) {
  chunks.clear();
  if (length < kSctpCommonHeaderLen || !data) {
    droppedCount++;
    return false;
  }
  srcPort = sctpU16(data);
  dstPort = sctpU16(data + 2);
  verificationTag = sctpU32(data + 4);
  int off = kSctpCommonHeaderLen;
  // Fewer than 4 bytes left can only be padding.
  while (length - off >= 4) {
    int clen = sctpU16(data + off + 2);
    // A length below 4 could not even cover its own header, and 0 would keep the loop from moving
    // on.
    if (clen < 4 || clen > length - off) {
      chunks.clear();
      droppedCount++;
      return false;
    }
    chunks.push_back({clen, data + off});
    // The last chunk may come without its padding: with 5 bytes left and a length of 5, off moves
    // by 5 and not by 8.
    off += std::min(sctpPadded(clen), length - off);
  }
  return true;
}

uint64_t SctpPacketReader::droppedPackets() {
  return droppedCount.load();
}

SctpPacketWriter::SctpPacketWriter(int mtu) {
  // An MTU below 1 counts as unknown and leaves the whole buffer usable.
  setBuffer(buf_, mtu < 1 ? kSctpMaxPacket : std::min(mtu, kSctpMaxPacket));
}

void writeCommonHeader(rdr::OutStream& os, uint16_t srcPort, uint16_t dstPort, uint32_t tag) {
  os.writeU16(srcPort);
  os.writeU16(dstPort);
  os.writeU32(tag);
  // The checksum field goes out as 0, and parse does not look at it on the way in.
  os.writeU32(0);
}

void writeDataChunk(rdr::OutStream& os, bool unordered, bool immediate, uint32_t tsn,
                    uint16_t streamId, uint16_t ssn, const void* payload, int length) {
  writeDataChunkHeader(os, unordered, immediate, tsn, streamId, ssn, length);
  if (length > 0) os.writeBytes(payload, length);
  writeZeros(os, sctpPadded(length) - length);
}

// Writes no payload, though the length field already counts it; the caller owes the payload and
// its padding.
void writeDataChunkHeader(rdr::OutStream& os, bool unordered, bool immediate, uint32_t tsn,
                          uint16_t streamId, uint16_t ssn, int length) {
  // Both the beginning and the end flag are set, as each chunk holds a whole message.
  uint8_t flags = kSctpFlagB | kSctpFlagE;
  if (unordered) flags |= kSctpFlagU;
  if (immediate) flags |= kSctpFlagI;
  chunkHeader(os, kSctpData, flags, kSctpDataHeaderLen + length);
  os.writeU32(tsn);
  os.writeU16(streamId);
  // Unordered messages have no sequence number; readDataChunk likewise reports 0 for them.
  os.writeU16(unordered ? 0 : ssn);
  os.writeU32(0);
}

void writeInitChunk(rdr::OutStream& os, uint32_t initiateTag, uint32_t aRwnd, uint16_t outStreams,
                    uint16_t inStreams, uint32_t initialTsn, int targetSize) {
  int inPacket = os.length();
  int length = 20;
  // Grows the packet to the target, rounded up to 4. With 12 bytes written and a target of 1200
  // the chunk gets 1188. Any result above 20 is at least 24, so the filler's own header fits.
  if (inPacket + 20 < targetSize) length = (targetSize - inPacket + 3) & ~3;
  chunkHeader(os, kSctpInit, 0, length);
  initFixed(os, initiateTag, aRwnd, outStreams, inStreams, initialTsn);
  if (length > 20) {
    os.writeU16(0x8005);
    // The filler parameter counts its 4 header bytes, while the zeros below exclude them: for a
    // chunk of 1188, that is 1168 and 1164.
    os.writeU16(uint16_t(length - 20));
    writeZeros(os, length - 24);
  }
}

void writeInitAckChunk(rdr::OutStream& os, uint32_t initiateTag, uint32_t aRwnd,
                       uint16_t outStreams, uint16_t inStreams, uint32_t initialTsn,
                       const void* cookie, int cookieLen) {
  // 4 bytes of chunk header, 16 of fixed fields and 4 of parameter header come before the cookie.
  chunkHeader(os, kSctpInitAck, 0, 24 + cookieLen);
  initFixed(os, initiateTag, aRwnd, outStreams, inStreams, initialTsn);
  os.writeU16(kParamStateCookie);
  os.writeU16(uint16_t(cookieLen + 4));
  if (cookieLen > 0) os.writeBytes(cookie, cookieLen);
  writeZeros(os, sctpPadded(cookieLen) - cookieLen);
}

void writeSackChunk(rdr::OutStream& os, uint32_t cumTsn, uint32_t aRwnd,
                    const TsnRangeList& received, int blocks) {
  // The caller may ask for fewer blocks than there are ranges, for instance to fit a packet; the
  // first ones are then sent.
  blocks = std::clamp(blocks, 0, int(received.size()));
  chunkHeader(os, kSctpSack, 0, 16 + 4 * blocks);
  os.writeU32(cumTsn);
  os.writeU32(aRwnd);
  os.writeU16(uint16_t(blocks));
  os.writeU16(0);
  for (int i = 0; i < blocks; i++) {
    // Blocks are offsets from cumTsn with an inclusive end, while the ranges exclude theirs:
    // cumTsn 100 and the range 103 to 106 give 3 and 5. The offsets must fit in 16 bits.
    os.writeU16(uint16_t(received[size_t(i)].start - cumTsn));
    os.writeU16(uint16_t(received[size_t(i)].end - 1 - cumTsn));
  }
}

void writeHeartbeatChunk(rdr::OutStream& os, const void* info, int length) {
  tlvChunk(os, kSctpHeartbeat, 1, info, length);
}

void writeHeartbeatAckChunk(rdr::OutStream& os, const void* info, int length) {
  tlvChunk(os, kSctpHeartbeatAck, 1, info, length);
}

void writeAbortChunk(rdr::OutStream& os, const char* reason) {
  // Cause 12 is the one whose text errorCausesText shows to the reader; the reason must not be
  // null.
  tlvChunk(os, kSctpAbort, 12, reason, int(strlen(reason)));
}

void writeShutdownChunk(rdr::OutStream& os, uint32_t cumTsn) {
  chunkHeader(os, kSctpShutdown, 0, 8);
  os.writeU32(cumTsn);
}

void writeShutdownAckChunk(rdr::OutStream& os) {
  simpleChunk(os, kSctpShutdownAck, nullptr, 0);
}

void writeCookieAckChunk(rdr::OutStream& os) {
  simpleChunk(os, kSctpCookieAck, nullptr, 0);
}

void writeShutdownCompleteChunk(rdr::OutStream& os) {
  simpleChunk(os, kSctpShutdownComplete, nullptr, 0);
}

void writeCookieEchoChunk(rdr::OutStream& os, const void* cookie, int length) {
  simpleChunk(os, kSctpCookieEcho, cookie, length);
}

void writeErrorCookieWhileShuttingDown(rdr::OutStream& os) {
  tlvChunk(os, kSctpError, 10, nullptr, 0);
}

void writeErrorUnrecognizedChunk(rdr::OutStream& os, SctpChunkView chunk) {
  int carried = chunk.length;
  // If the offending chunk does not fit in the space left, the cause is sent without it.
  if (8 + sctpPadded(carried) > os.spaceAvailable()) carried = 0;
  tlvChunk(os, kSctpError, 6, chunk.data, carried);
}

void writePadChunk(rdr::OutStream& os, int targetSize) {
  int inPacket = os.length();
  if (inPacket >= targetSize) return;
  // Rounding up may pass the target by up to 3 bytes: from 100 to a target of 102, a bare 4-byte
  // header is added and the packet ends at 104.
  int length = std::max((targetSize - inPacket + 3) & ~3, 4);
  chunkHeader(os, kSctpPad, 0, length);
  writeZeros(os, length - 4);
}

bool readDataChunk(SctpChunkView c, SctpData& out) {
  // A DATA chunk needs at least one byte of payload.
  if (c.length < kSctpDataHeaderLen + 1) return false;
  out.flags = c.flags();
  out.tsn = sctpU32(c.data + 4);
  out.streamId = sctpU16(c.data + 8);
  out.ssn = (out.flags & kSctpFlagU) ? 0 : sctpU16(c.data + 10);
  out.ppid = sctpU32(c.data + 12);
  out.payload = c.data + kSctpDataHeaderLen;
  out.length = c.length - kSctpDataHeaderLen;
  return true;
}

bool readInitChunk(SctpChunkView c, SctpInit& out) {
  if (c.length < 20) return false;
  readInitFixed(c.data, out);
  bool haveCookie;
  if (!walkInitParams(c, nullptr, haveCookie)) return false;
  // Exactly one outgoing stream is accepted from the peer here, whereas readInitAckChunk takes any
  // number but 0. The fields of out are filled in even when the answer is false.
  return out.initiateTag != 0 && out.aRwnd >= 100 && out.inStreams != 0 && out.outStreams == 1;
}

bool readInitAckChunk(SctpChunkView c, SctpInit& out, std::vector<uint8_t>& cookie) {
  if (c.length < 20) return false;
  readInitFixed(c.data, out);
  bool haveCookie;
  if (!walkInitParams(c, &cookie, haveCookie)) return false;
  // An INIT ACK without a State Cookie is useless, as there would be nothing to echo.
  return out.initiateTag != 0 && haveCookie && out.outStreams != 0 && out.inStreams != 0 &&
         out.aRwnd >= 100;
}

bool readSackChunk(SctpChunkView c, uint32_t& cumTsn, uint32_t& aRwnd, TsnRangeList& gaps) {
  if (c.length < 16) return false;
  int blocks = sctpU16(c.data + 12);
  if (c.length < 16 + 4 * blocks) return false;
  cumTsn = sctpU32(c.data + 4);
  aRwnd = capRwnd(sctpU32(c.data + 8));
  gaps.clear();
  int prevEnd = 0;
  for (int i = 0; i < blocks; i++) {
    int start = sctpU16(c.data + 16 + 4 * i), end = sctpU16(c.data + 18 + 4 * i);
    // Blocks must ascend without overlap, and the first must start at 1 or later. A false return
    // can leave gaps partly filled, so the caller must not use it then.
    if (start <= prevEnd || end < start) return false;
    // Back to an exclusive end: cumTsn 100 with offsets 3 and 5 gives 103 to 106. Unsigned
    // arithmetic lets the TSNs wrap.
    gaps.push_back({uint32_t(cumTsn + start), uint32_t(cumTsn + end + 1)});
    prevEnd = end;
  }
  return true;
}

bool readHeartbeatChunk(SctpChunkView c, const uint8_t*& info, int& length) {
  if (c.length < 8 || sctpU16(c.data + 4) != 1) return false;
  int plen = sctpU16(c.data + 6);
  // The parameter must lie within the chunk, behind the 4 bytes of chunk header.
  if (plen < 4 || plen > c.length - 4) return false;
  info = c.data + 8;
  length = plen - 4;
  return true;
}

plat::MBuf<unsigned char> makeSctpCookieKey() {
  // 64 bytes is the block size of SHA-256, so HMAC uses the key as it is.
  plat::MBuf<unsigned char> key(64, true);
  plat::randomFill(key.data(), size_t(key.length()));
  return key;
}

void writeStateCookie(rdr::OutStream& os, const plat::MBuf<unsigned char>& key, uint32_t ownTag,
                      SctpChunkView peerInit, uint32_t ownInitialTsn, plat::Time now,
                      std::string_view binding) {
  PLAT_ASSERT_THROW(peerInit.length >= 20 && !key.empty());
  uint8_t c[kSctpCookieLen];
  memcpy(c, kCookieId, sizeof kCookieId);
  sctpPutU32(c + 12, ownTag);
  // Copies the peer's tag, window, stream counts and TSN in wire order; readStateCookie decodes
  // them and caps the window then.
  memcpy(c + 16, peerInit.data + 4, 16);
  sctpPutU32(c + 32, ownInitialTsn);
  sctpPutU64(c + 36, uint64_t(now));
  cookieMac(key, c, binding, c + kCookieMacOffset);
  os.writeBytes(c, kSctpCookieLen);
}

// The tag is both input and output: a nonzero ownTag must match the cookie's, while 0 accepts any
// and receives it. Length, tag, age and identifier are compared before the MAC is computed, and
// neither out nor ownTag changes unless every check passes.
bool readStateCookie(const uint8_t* c, int length, const plat::MBuf<unsigned char>& key,
                     uint32_t& ownTag, plat::Time now, SctpCookie& out, std::string_view binding) {
  if (length != kSctpCookieLen) return false;
  uint32_t tag = sctpU32(c + 12);
  if (ownTag != 0 && ownTag != tag) return false;
  plat::Time created = plat::Time(sctpU32(c + 36)) << 32 | sctpU32(c + 40);
  if (created + kCookieLifetime < now) return false;
  if (memcmp(c, kCookieId, sizeof kCookieId) != 0 || key.empty()) return false;
  uint8_t mac[32];
  cookieMac(key, c, binding, mac);
  // A comparison in constant time does not show by its duration how many leading bytes matched.
  if (!plat::constantTimeEqual(mac, c + kCookieMacOffset, sizeof mac)) return false;
  out.ownTag = tag;
  out.peer.initiateTag = sctpU32(c + 16);
  out.peer.aRwnd = capRwnd(sctpU32(c + 20));
  out.peer.outStreams = sctpU16(c + 24);
  out.peer.inStreams = sctpU16(c + 26);
  out.peer.initialTsn = sctpU32(c + 28);
  out.ownInitialTsn = sctpU32(c + 32);
  // A stamp ahead of the reader's clock (another process's clock, after a
  // transfer) counts as made now: an elapsed time is never negative.
  out.created = std::min(created, now);
  ownTag = tag;
  return true;
}

std::string sctpCookieBinding(Dgram* path) {
  if (!path) return std::string();
  std::string b(path->peerEndpoint());
  // The separator keeps the two names apart, so that different pairs do not run together into the
  // same text. Writer and reader must both see the path from the same end.
  b += '\n';
  b += path->myEndpoint();
  return b;
}

std::string errorCausesText(SctpChunkView c) {
  std::string text;
  if (c.length < 8) return text;
  int off = 4;
  while (c.length - off >= 4) {
    int code = sctpU16(c.data + off), len = sctpU16(c.data + off + 2);
    // A malformed cause ends the walk, and the text gathered so far is returned.
    if (len < 4 || len > c.length - off) break;
    if (code >= 1 && code <= 13) {
      if (!text.empty()) text += ",";
      text += kCauseNames[code - 1];
      if (code == 12) {
        std::string reason(reinterpret_cast<const char*>(c.data + off + 4), size_t(len - 4));
        text += " - ";
        // The reason is the peer's own text, so unprintable characters are escaped. A reason of
        // "bye" gives "User Initiated Abort - bye".
        text += plat::escapeNonPrintable(reason.c_str(), '\\').c_str();
      }
    } else {
      text += plat::String::format("%s<unknown cause %d>", text.empty() ? "" : ", ", code).c_str();
    }
    off += sctpPadded(len);
  }
  return text;
}

// This is the form for saved state and not the chunk on the wire; read must take the fields in the
// same order.
void SctpDataChunk::write(rdr::OutStream& os) const {
  os.writeU32(length);
  os.writeBytes(payload, int(length));
  os.writeU32(tsn);
  os.writeU16(ssn);
  os.writeU16(streamId);
}

void SctpDataChunk::read(rdr::InStream& is) {
  uint32_t len = is.readU32();
  // Checked before anything is stored or copied, as the length comes from the stream and the
  // payload buffer has a fixed size.
  if (len > kSctpMaxPacket) throw plat::ProtocolError("SctpDataChunk too large");
  length = len;
  const uint8_t* p = is.readBytes(payload, int(len));
  // The stream may return a pointer to its own buffer instead of filling payload; the bytes are
  // then copied over.
  if (p != payload) memcpy(payload, p, len);
  tsn = is.readU32();
  ssn = is.readU16();
  streamId = is.readU16();
}

bool SctpDataChunk::operator==(const SctpDataChunk& o) const {
  // Lengths are compared first, so memcmp covers just the bytes in use, and leftovers behind them
  // do not matter.
  return length == o.length && tsn == o.tsn && ssn == o.ssn && streamId == o.streamId &&
         memcmp(payload, o.payload, length) == 0;
}

}  // namespace io
