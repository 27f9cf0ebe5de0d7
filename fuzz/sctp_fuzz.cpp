// SCTP packets: the packet walk, every chunk reader, the error-cause text,
// the State Cookie check and the stored DATA chunk form; then the listener
// and an association taking whole packets: the listener's cookie check on a
// real cookie with input-chosen changes and packet tag, and the packets of
// the input reaching the association it created.
#include <optional>
#include <vector>

#include "fuzz/FuzzInput.h"
#include "kqcore/base/io/Listener.h"
#include "kqcore/base/io/PortDgramSwitch.h"
#include "kqcore/base/io/SctpChunks.h"
#include "kqcore/base/io/SctpIo.h"
#include "kqcore/base/io/SctpListener.h"
#include "kqcore/base/plat/TimerManager.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rdr/MemOutStream.h"

namespace {

// The literal is 2 x 32 = 64 characters, so the length passed leaves out the terminating NUL.
// readChunk both writes and checks cookies under this one key.
const plat::MBuf<unsigned char>& key() {
  static const plat::MBuf<unsigned char> k(
      reinterpret_cast<const unsigned char*>("0123456789abcdef0123456789abcdef"
                                             "0123456789abcdef0123456789abcdef"),
      64, true);
  return k;
}

// Sends one chunk to the reader for its type and drops the values read: the run only shows whether
// the reader copes. The caller guards each call separately, so a refused chunk does not keep the
// next ones from being read.
void readChunk(io::SctpChunkView c) {
  switch (c.type()) {
    case io::kSctpData: {
      io::SctpData d;
      io::readDataChunk(c, d);
      break;
    }
    case io::kSctpInit: {
      io::SctpInit init;
      // The cookie writer gets the raw chunk as well, so it runs only for an INIT its reader has
      // accepted.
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
      // A chunk starts with 4 bytes of type, flags and length; the cookie is what follows, so a
      // chunk of 104 bytes holds a cookie of 100.
      io::readStateCookie(c.data + 4, c.length - 4, key(), tag, 0, cookie);
      break;
    }
    default: {
      io::SctpPacketWriter w(600);
      io::writeErrorUnrecognizedChunk(w, c);
    }
  }
}

// Simulated time, moved by hand in throughListener. It only goes forward and is not reset between
// inputs, so a run starts at the time the last one reached.
plat::Time fuzzClock = 1000000000;
plat::Time readFuzzClock() {
  return fuzzClock;
}

// Keeps the last datagram sent; never fails.
class LastSent : public io::Dgram {
 public:
  // Joins the ranges into one datagram that replaces the previous one, so a reply has to be copied
  // out of `last` before anything else is sent.
  void send(int count, const rdr::Bytes* r) override {
    last.clear();
    for (int i = 0; i < count; i++) last.insert(last.end(), r[i].data, r[i].data + r[i].length);
  }
  // Hands out the pending datagram once; a handler that reads until there is nothing left
  // therefore stops at the second call.
  std::optional<rdr::Bytes> receive() override {
    if (!pending) return std::nullopt;
    rdr::Bytes b = *pending;
    pending.reset();
    return b;
  }
  void setHandler(io::DgramHandler* h) override { handler = h; }
  const char* displayName() override { return "fuzz"; }
  const char* myEndpoint() override { return "fuzz"; }
  int mtu() override { return 1472; }
  void raiseMaxRecvSize(int) override {}
  void setAttachment(void*) override {}
  // Runs the handler before returning, and the handler fetches the bytes through receive(). A
  // reply sent meanwhile is already in `last` afterwards. `pending` only borrows the caller's
  // bytes, so it is cleared even if the handler did not take them.
  void deliver(const uint8_t* d, int n) {
    pending = rdr::Bytes{n, d};
    if (handler) handler->dgramReadable(this);
    pending.reset();
  }
  std::vector<uint8_t> last;
  std::optional<rdr::Bytes> pending;
  io::DgramHandler* handler = nullptr;
};

// The cast relies on the acceptor being given to an SctpListener alone. The pointers are kept for
// the packets and the shutdown later on, and nothing here deletes them.
struct Accepted : io::IoAcceptor {
  void ioAccept(io::Io* io) override { ios.push_back(static_cast<io::SctpIo*>(io)); }
  std::vector<io::SctpIo*> ios;
};

std::vector<uint8_t> framed(uint16_t src, uint32_t tag, const uint8_t* chunks, size_t n) {
  rdr::MemOutStream os;
  io::writeCommonHeader(os, src, 9899, tag);
  if (n) os.writeBytes(chunks, int(n));
  return std::vector<uint8_t>(os.data(), os.data() + os.length());
}

// Input: flags byte, then records of [u16 length][bytes]. Record 0 changes
// the cookie (bytes XORed from offset 0); the later ones are packets from
// the peer (the first 4 bytes replaced by the pair's ports, with flag 8 the
// tag by the association's own).
void throughListener(const uint8_t* data, size_t size) {
  if (size < 1) return;
  plat::TimerManager timers;
  timers.setClock(&readFuzzClock);
  io::SctpIo::setClock(&readFuzzClock);
  // The SharedPtr below takes ownership; the raw pointer stays for deliver() and `last`, which
  // belong to LastSent itself.
  auto* dgram = new LastSent;
  plat::SharedPtr<io::PortDgramSwitch> sw(
      new io::PortDgramSwitch(plat::SharedPtr<io::Dgram>(dgram), nullptr));
  Accepted accepted;
  {
    // The enclosing block destroys the listener before the clock is taken away from SctpIo at the
    // end.
    io::SctpListener listener(plat::SharedPtr<io::DgramSwitch>(sw), 0, &accepted);
    uint8_t flags = data[0];
    data++;
    size--;
    // Takes the next record and advances `data` and `size` past it; false when no whole length
    // field is left. A length beyond the input is cut: 01 00 asks for 256 bytes, but with 10 left
    // the record has 10.
    auto record = [&](std::vector<uint8_t>& out) {
      if (size < 2) return false;
      size_t n = std::min<size_t>(size_t(data[0] << 8 | data[1]), size - 2);
      out.assign(data + 2, data + 2 + n);
      data += 2 + n;
      size -= 2 + n;
      return true;
    };
    rdr::MemOutStream init;
    io::writeInitChunk(init, 0x01020304, 100000, 1, 1, 55, 0);
    // SCTP wants a verification tag of 0 on a packet that carries an INIT.
    std::vector<uint8_t> p = framed(4000, 0, init.data(), size_t(init.length()));
    dgram->deliver(p.data(), int(p.size()));
    std::vector<uint8_t> ack = dgram->last;
    // The cookie is taken at offset 36: 12 bytes of common header, 4 of chunk header, 16 of fixed
    // INIT ACK fields and 4 of parameter header. This check keeps the copy below inside the reply.
    if (ack.size() < 12 + 24 + io::kSctpCookieLen) return;
    std::vector<uint8_t> cookie(ack.begin() + 36, ack.begin() + 36 + io::kSctpCookieLen);
    std::vector<uint8_t> change;
    // XOR with zero changes nothing, so an empty record (00 00) leaves the cookie genuine, and a
    // single non-zero byte alters just one place.
    if (record(change))
      for (size_t i = 0; i < change.size() && i < cookie.size(); i++) cookie[i] ^= change[i];
    // Read big-endian from bytes 12 to 15 of the cookie as the listener sent it, so the changes
    // above do not affect the packet's tag.
    uint32_t tag = (flags & 1) ? (uint32_t(ack[36 + 12]) << 24 | uint32_t(ack[36 + 13]) << 16 |
                                  uint32_t(ack[36 + 14]) << 8 | ack[36 + 15])
                               : 0;
    if (flags & 2) tag ^= 0x00010000;
    // Time passes between the INIT ACK and the COOKIE ECHO, so the cookie comes back old.
    if (flags & 4) fuzzClock += 6000000001LL;
    rdr::MemOutStream echo;
    io::writeCookieEchoChunk(echo, cookie.data(), int(cookie.size()));
    p = framed(4000, tag, echo.data(), size_t(echo.length()));
    dgram->deliver(p.data(), int(p.size()));
    std::vector<uint8_t> packet;
    while (record(packet)) {
      if (packet.size() >= 4) {
        packet[0] = 0x0f;  // from port 4000 to 9899
        packet[1] = 0xa0;
        packet[2] = 0x26;
        packet[3] = 0xab;
      }
      // Tags are drawn at random: let the input reach the association.
      if ((flags & 8) && packet.size() >= 8 && !accepted.ios.empty()) {
        uint32_t own = accepted.ios[0]->ownTag();
        // Big-endian into bytes 4 to 7, the header's tag field: 0x01020304 becomes 01 02 03 04.
        for (int i = 0; i < 4; i++) packet[size_t(4 + i)] = uint8_t(own >> (24 - 8 * i));
      }
      dgram->deliver(packet.data(), int(packet.size()));
      fuzzClock += 100000;
      timers.processTimers();
    }
    for (io::SctpIo* io : accepted.ios) io->shutdown(false, false);
    // Closing needs timers, so the clock is stepped until no association is left; the limit of 100
    // steps keeps a stuck one from hanging the run.
    for (int i = 0; i < 100 && io::SctpIo::liveCount() > 0; i++) {
      fuzzClock += 1000000;
      timers.processTimers();
    }
  }
  io::SctpIo::setClock(nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65535) return 0;
  io::SctpPacketReader packet;
  // parse() stands outside refusalIsFine, so it has to refuse by its return value. The same bytes
  // are then tried as a stored DATA chunk and as listener input, whatever came of the packet walk.
  if (packet.parse(int(size), data))
    for (const io::SctpChunkView& c : packet.chunks) fuzz::refusalIsFine([&] { readChunk(c); });
  fuzz::refusalIsFine([&] {
    rdr::MemInStream is(data, int(size));
    io::SctpDataChunk chunk;
    chunk.read(is);
  });
  fuzz::refusalIsFine([&] { throughListener(data, size); });
  return 0;
}
