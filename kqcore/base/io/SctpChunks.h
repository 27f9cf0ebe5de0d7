// The bytes of the SCTP subset this system speaks over datagrams: the common
// header, one writer per chunk type, readers for the chunks it receives, the
// State Cookie with its MAC, and the stored form of one DATA chunk.
//
// Readers take a chunk view whose length has already been checked against
// the packet (SctpPacketReader) and return false for an invalid chunk; they
// never throw. Writers append one chunk with its padding and throw
// rdr::OutStreamFull when the packet is full.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kqcore/base/io/SctpUtil.h"
#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/plat/Time.h"
#include "kqcore/base/rdr/FixedMemOutStream.h"

namespace rdr {
class InStream;
class OutStream;
}  // namespace rdr

namespace io {

class Dgram;

enum SctpChunkType : uint8_t {
  kSctpData = 0,
  kSctpInit = 1,
  kSctpInitAck = 2,
  kSctpSack = 3,
  kSctpHeartbeat = 4,
  kSctpHeartbeatAck = 5,
  kSctpAbort = 6,
  kSctpShutdown = 7,
  kSctpShutdownAck = 8,
  kSctpError = 9,
  kSctpCookieEcho = 10,
  kSctpCookieAck = 11,
  kSctpShutdownComplete = 14,
  kSctpPad = 0x84,
};

// DATA flags.
constexpr uint8_t kSctpFlagI = 0x08, kSctpFlagU = 0x04, kSctpFlagB = 0x02, kSctpFlagE = 0x01;

constexpr int kSctpCommonHeaderLen = 12;
constexpr int kSctpDataHeaderLen = 16;
constexpr int kSctpMaxPacket = 1500;
constexpr int kSctpCookieLen = 76;

// Big-endian fields of packets, chunks and parameters.
inline uint16_t sctpU16(const uint8_t* p) {
  return uint16_t((p[0] << 8) | p[1]);
}
inline uint32_t sctpU32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline uint64_t sctpU64(const uint8_t* p) {
  return (uint64_t(sctpU32(p)) << 32) | sctpU32(p + 4);
}
inline void sctpPutU32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
inline void sctpPutU64(uint8_t* p, uint64_t v) {
  sctpPutU32(p, uint32_t(v >> 32));
  sctpPutU32(p + 4, uint32_t(v));
}

// Chunks and parameters start on 4-byte boundaries.
inline int sctpPadded(int n) {
  return (n + 3) & ~3;
}

// One chunk: `length` is the chunk's own length field (no padding).
struct SctpChunkView {
  int length = 0;
  const uint8_t* data = nullptr;
  uint8_t type() const { return data[0]; }
  uint8_t flags() const { return data[1]; }
};

// Splits one received datagram into its header and chunks. Every chunk
// length is checked against the datagram before a chunk is handed out;
// padding after the last chunk may be missing. A malformed packet (short
// header, a chunk length below 4 or past the end) is refused as a whole and
// counted in droppedPackets().
class SctpPacketReader {
 public:
  // False for a malformed packet; nothing is handed out then.
  bool parse(int length, const uint8_t* data);
  uint16_t srcPort = 0, dstPort = 0;
  uint32_t verificationTag = 0;
  std::vector<SctpChunkView> chunks;

  static uint64_t droppedPackets();
};

// A fresh packet on the stack: min(mtu, 1500) bytes, 1500 for mtu < 1.
class SctpPacketWriter : public rdr::FixedMemOutStream {
 public:
  explicit SctpPacketWriter(int mtu);
  ~SctpPacketWriter() override = default;
  const uint8_t* data() const { return buf_; }
  // Drops what follows the first `length` bytes.
  void truncate(int length) { ptr = start + length; }

 private:
  uint8_t buf_[kSctpMaxPacket];
};

void writeCommonHeader(rdr::OutStream& os, uint16_t srcPort, uint16_t dstPort, uint32_t tag);
void writeDataChunk(rdr::OutStream& os, bool unordered, bool immediate, uint32_t tsn,
                    uint16_t streamId, uint16_t ssn, const void* payload, int length);
// The same up to the payload, for a packet sent in ranges: the `length`
// payload bytes and sctpPadded(length) - length zeros follow it.
void writeDataChunkHeader(rdr::OutStream& os, bool unordered, bool immediate, uint32_t tsn,
                          uint16_t streamId, uint16_t ssn, int length);
// Pads the chunk so that the packet reaches `targetSize` (a path-MTU probe).
void writeInitChunk(rdr::OutStream& os, uint32_t initiateTag, uint32_t aRwnd, uint16_t outStreams,
                    uint16_t inStreams, uint32_t initialTsn, int targetSize);
void writeInitAckChunk(rdr::OutStream& os, uint32_t initiateTag, uint32_t aRwnd,
                       uint16_t outStreams, uint16_t inStreams, uint32_t initialTsn,
                       const void* cookie, int cookieLen);
// The first `blocks` ranges of `received` as gap-ack blocks.
void writeSackChunk(rdr::OutStream& os, uint32_t cumTsn, uint32_t aRwnd,
                    const TsnRangeList& received, int blocks);
void writeHeartbeatChunk(rdr::OutStream& os, const void* info, int length);
void writeHeartbeatAckChunk(rdr::OutStream& os, const void* info, int length);
void writeAbortChunk(rdr::OutStream& os, const char* reason);
void writeShutdownChunk(rdr::OutStream& os, uint32_t cumTsn);
void writeShutdownAckChunk(rdr::OutStream& os);
void writeCookieAckChunk(rdr::OutStream& os);
void writeShutdownCompleteChunk(rdr::OutStream& os);
void writeCookieEchoChunk(rdr::OutStream& os, const void* cookie, int length);
void writeErrorCookieWhileShuttingDown(rdr::OutStream& os);
// Carries the chunk unless it does not fit the packet.
void writeErrorUnrecognizedChunk(rdr::OutStream& os, SctpChunkView chunk);
void writePadChunk(rdr::OutStream& os, int targetSize);

struct SctpData {
  uint8_t flags;
  uint32_t tsn;
  uint16_t streamId;
  uint16_t ssn;
  uint32_t ppid;
  const uint8_t* payload;
  int length;
};
bool readDataChunk(SctpChunkView chunk, SctpData& out);

struct SctpInit {
  uint32_t initiateTag;
  uint32_t aRwnd;
  uint16_t outStreams;
  uint16_t inStreams;
  uint32_t initialTsn;
};
bool readInitChunk(SctpChunkView chunk, SctpInit& out);
bool readInitAckChunk(SctpChunkView chunk, SctpInit& out, std::vector<uint8_t>& cookie);
bool readSackChunk(SctpChunkView chunk, uint32_t& cumTsn, uint32_t& aRwnd, TsnRangeList& gaps);
// HEARTBEAT and HEARTBEAT ACK alike.
bool readHeartbeatChunk(SctpChunkView chunk, const uint8_t*& info, int& length);

// The cookie key: 64 random bytes, wiped when freed.
plat::MBuf<unsigned char> makeSctpCookieKey();

// 76 bytes at the stream's position. `peerInit` must be a valid INIT. The
// MAC also covers `binding` (sctpCookieBinding of the path), which does not
// travel: only the same binding reads the cookie back.
void writeStateCookie(rdr::OutStream& os, const plat::MBuf<unsigned char>& key, uint32_t ownTag,
                      SctpChunkView peerInit, uint32_t ownInitialTsn, plat::Time now,
                      std::string_view binding = {});

struct SctpCookie {
  uint32_t ownTag;
  SctpInit peer;
  uint32_t ownInitialTsn;
  plat::Time created;
};
// `ownTag` nonzero must match the cookie's tag; it is set to the cookie's
// tag on success. Refuses a wrong size, a stale cookie (600 s) and a bad MAC.
// The creation time given back is never later than `now`.
bool readStateCookie(const uint8_t* cookie, int length, const plat::MBuf<unsigned char>& key,
                     uint32_t& ownTag, plat::Time now, SctpCookie& out,
                     std::string_view binding = {});

// What a cookie made for the peer of `path` is bound to: the peer's and the
// local endpoint; empty without a path.
std::string sctpCookieBinding(Dgram* path);

// The causes of an ERROR or ABORT chunk for logs.
std::string errorCausesText(SctpChunkView chunk);

// One DATA chunk held by a stream; the byte form travels in stream state.
struct SctpDataChunk {
  uint8_t payload[kSctpMaxPacket];
  uint32_t length = 0;
  uint32_t tsn = 0;
  uint16_t ssn = 0;
  uint16_t streamId = 0;

  void write(rdr::OutStream& os) const;
  // A length above 1500 throws plat::ProtocolError "SctpDataChunk too large".
  void read(rdr::InStream& is);
  bool operator==(const SctpDataChunk& o) const;
};

}  // namespace io
