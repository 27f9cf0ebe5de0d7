// Positions and lengths are 32-bit, but connections and files carry more than
// 2 GiB: the counters must wrap, not overflow.
#include <gtest/gtest.h>
#include <zlib.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "kqcore/base/rdr/BufferedInStream.h"
#include "kqcore/base/rdr/BufferedOutStream.h"
#include "kqcore/base/rdr/CircularInStream.h"
#include "kqcore/base/rdr/InStreamV4.h"
#include "kqcore/base/rdr/MemIoStream.h"
#include "kqcore/base/rdr/NullOutStream.h"
#include "kqcore/base/rdr/OutStreamV4.h"
#include "kqcore/base/rdr/ZlibInStream.h"
#include "kqcore/base/rdr/ZlibOutStream.h"
#include "kqcore/base/rdr/ZstdOutStream.h"

namespace rdr {
namespace {

constexpr uint32_t kPast2GiB = 0x80000001u;
constexpr int kChunk = 1 << 24;
// 128 chunks of 2^24 bytes make exactly 2^31, so the cases that loop over chunks move one more
// byte to reach kPast2GiB.
constexpr int kChunksIn2GiB = 128;

// A source that never runs dry (the bytes are whatever the buffer holds).
class EndlessInStream : public BufferedInStream {
 protected:
  // Claims a full read without touching the buffer, so gigabytes cost no copying.
  int readData(uint8_t*, int length) override { return length; }
};

// A sink that takes everything at once.
class SwallowingOutStream : public BufferedOutStream {
 public:
  SwallowingOutStream() : BufferedOutStream(16384, 16384) {}

 protected:
  int writeData(const uint8_t*, int length, bool) override { return length; }
};

// A sink that keeps no count: every overrun reuses its one buffer.
class RecyclingOutStream : public OutStream {
 public:
  RecyclingOutStream() : buf(65536) { overrun(1, 1); }
  int length() override { return 0; }
  int spaceAvailable() override { return kUnlimited; }
  int overrun(int itemSize, int nItems) override {
    // Rewinding to the start drops whatever was written. Items must not exceed the 65536-byte
    // buffer, or the fit below would be 0.
    ptr = buf.data();
    end = ptr + buf.size();
    int fit = int(buf.size()) / itemSize;
    return fit < nItems ? fit : nItems;
  }

 private:
  std::vector<uint8_t> buf;
};

// Serves `first` once, then `rest` over and over.
class RepeatingInStream : public InStream {
 public:
  RepeatingInStream(std::vector<uint8_t> first, std::vector<uint8_t> rest)
      : first(std::move(first)), rest(std::move(rest)) {
    // The parameter hides the member and has been moved from, so this-> is needed to point at the
    // stored bytes.
    ptr = end = checkpointPtr = this->first.data();
    end += this->first.size();
  }
  int pos() override { return 0; }

 protected:
  bool overrun(int) override {
    // Unread bytes cannot be joined with the next copy, so the window stays as it is; an item that
    // straddles the end gets no more data.
    if (ptr != end) return true;
    ptr = checkpointPtr = rest.data();
    end = ptr + rest.size();
    return true;
  }

 private:
  std::vector<uint8_t> first, rest;
};

// Compresses the next n zero bytes of one continuing zlib stream. The sync flush puts out all
// pending data and ends on a byte boundary, so the pieces can be joined. Zeros shrink far below n,
// so for large n an output buffer of n bytes is enough.
std::vector<uint8_t> deflateZeros(z_stream* zs, int n) {
  std::vector<uint8_t> zeros(static_cast<size_t>(n)), out(static_cast<size_t>(n));
  zs->next_in = zeros.data();
  zs->avail_in = unsigned(n);
  zs->next_out = out.data();
  zs->avail_out = unsigned(n);
  EXPECT_EQ(deflate(zs, Z_SYNC_FLUSH), Z_OK);
  out.resize(out.size() - zs->avail_out);
  return out;
}

// A compressing stream fed 2 GiB that it drops (reset), still counting it.
template <class Compressor>
int resetPast2GiB() {
  SwallowingOutStream under;
  Compressor out(&under, kChunk);
  for (int i = 0; i < kChunksIn2GiB; i++) {
    // Moving the pointer to the end counts the whole window as written without filling it; reset
    // then discards it.
    out.setptr(out.getEnd());
    out.reset();
  }
  out.skip(1);
  return out.length();
}

struct Case {
  const char* name;
  std::function<int()> run;  // moves 2^31 + 1 bytes, returns the position
};

const Case kCases[] = {
    {"BufferedInStream",
     [] {
       EndlessInStream in;
       in.setRewindable(false);  // like a file or a blocking descriptor
       // skip takes an int, so 2^31 + 1 is split into INT_MAX and 2.
       in.skip(INT_MAX);
       in.skip(2);
       return in.pos();
     }},
    {"BufferedOutStream",
     [] {
       SwallowingOutStream out;
       out.skip(INT_MAX);
       out.skip(2);
       out.flush();
       return out.length();
     }},
    {"NullOutStream",
     [] {
       NullOutStream out;
       // Works only because this stream never reads the data pointer; the literal holds a single
       // byte.
       out.writeBytes("", INT_MAX);
       out.writeBytes("", 2);
       return out.length();
     }},
    {"OutStreamV4",
     [] {
       RecyclingOutStream under;
       OutStreamV4 out(&under);
       out.startMsg();
       out.skip(INT_MAX);
       out.skip(2);
       return out.length();
     }},
    {"InStreamV4",
     [] {
       // A 2-byte header plus 32767 payload bytes. The repeated vector must be a whole frame, so
       // that each copy starts with a header.
       std::vector<uint8_t> frame(32769);
       frame[0] = 0x7F;  // a non-last frame of 32767 bytes
       frame[1] = 0xFF;
       RepeatingInStream under(frame, frame);
       InStreamV4 in(&under);
       in.startMsg(true);
       in.skip(INT_MAX);
       in.skip(2);
       return in.pos();
     }},
    {"ZlibInStream",
     [] {
       z_stream zs{};
       deflateInit(&zs, 1);
       // The first piece also carries the zlib header, so it is served once and only the later
       // piece is repeated.
       std::vector<uint8_t> first = deflateZeros(&zs, kChunk);
       std::vector<uint8_t> rest = deflateZeros(&zs, kChunk);
       EXPECT_EQ(deflateZeros(&zs, kChunk), rest);  // steady state: repeatable
       deflateEnd(&zs);
       RepeatingInStream under(first, rest);
       ZlibInStream in(1 << 20);
       in.setUnderlying(&under);
       in.skip(INT_MAX);
       in.skip(2);
       return in.pos();
     }},
    {"ZlibOutStream", resetPast2GiB<ZlibOutStream>},
    {"ZstdOutStream", resetPast2GiB<ZstdOutStream>},
    {"CircularInStream",
     [] {
       CircularInStream in(kChunk);
       std::vector<uint8_t> data(kChunk);
       for (int i = 0; i < kChunksIn2GiB; i++) {
         in.write(data.data(), kChunk);
         in.skip(kChunk);
         // Gives up the bytes just read; without it the full ring would refuse the next chunk.
         in.setCheckpoint();
       }
       in.write(data.data(), 1);
       in.skip(1);
       return in.pos();
     }},
    {"MemIoStream",
     [] {
       MemIoStream pipe(nullptr, -1, kChunk);
       InStream& in = pipe;
       OutStream& out = pipe;
       for (int i = 0; i < kChunksIn2GiB; i++) {
         out.skip(kChunk);
         in.skip(kChunk);
         in.setCheckpoint();
       }
       out.skip(1);
       in.skip(1);
       // The case returns only the read position, so the write side is checked here.
       EXPECT_EQ(uint32_t(pipe.length()), kPast2GiB);
       return in.pos();
     }},
};

TEST(StreamPositions, WrapPast2GiB) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Compared unsigned, as the returned int has wrapped to a negative value.
    EXPECT_EQ(uint32_t(c.run()), kPast2GiB);
  }
}

}  // namespace
}  // namespace rdr
