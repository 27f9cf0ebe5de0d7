// SCTP packets: the packet walk, every chunk reader, the error-cause text,
// the State Cookie check and the stored DATA chunk form.
#include <vector>

#include "fuzz/FuzzInput.h"
#include "kqcore/base/io/SctpChunks.h"
#include "kqcore/base/rdr/MemInStream.h"

namespace {

const plat::MBuf<unsigned char>& key() {
  static const plat::MBuf<unsigned char> k(
      reinterpret_cast<const unsigned char*>("0123456789abcdef0123456789abcdef"
                                             "0123456789abcdef0123456789abcdef"),
      64, true);
  return k;
}

void readChunk(io::SctpChunkView c) {
  switch (c.type()) {
    case io::kSctpData: {
      io::SctpData d;
      io::readDataChunk(c, d);
      break;
    }
    case io::kSctpInit: {
      io::SctpInit init;
      if (io::readInitChunk(c, init)) {
        io::SctpPacketWriter w(1500);
        io::writeStateCookie(w, key(), 1, c, 2, 0);
      }
      break;
    }
    case io::kSctpInitAck: {
      io::SctpInit init;
      std::vector<uint8_t> cookie;
      io::readInitAckChunk(c, init, cookie);
      break;
    }
    case io::kSctpSack: {
      uint32_t cum, rwnd;
      io::TsnRangeList gaps;
      io::readSackChunk(c, cum, rwnd, gaps);
      break;
    }
    case io::kSctpHeartbeat:
    case io::kSctpHeartbeatAck: {
      const uint8_t* info;
      int length;
      io::readHeartbeatChunk(c, info, length);
      break;
    }
    case io::kSctpAbort:
    case io::kSctpError:
      io::errorCausesText(c);
      break;
    case io::kSctpCookieEcho: {
      uint32_t tag = 0;
      io::SctpCookie cookie;
      io::readStateCookie(c.data + 4, c.length - 4, key(), tag, 0, cookie);
      break;
    }
    default: {
      io::SctpPacketWriter w(600);
      io::writeErrorUnrecognizedChunk(w, c);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65535) return 0;
  io::SctpPacketReader packet;
  if (packet.parse(int(size), data))
    for (const io::SctpChunkView& c : packet.chunks) fuzz::refusalIsFine([&] { readChunk(c); });
  fuzz::refusalIsFine([&] {
    rdr::MemInStream is(data, int(size));
    io::SctpDataChunk chunk;
    chunk.read(is);
  });
  return 0;
}
