/*
 * Runs data through the compressing streams and back. Output streams write into a MemOutStream;
 * after each flush the new slice goes to a decoder that keeps its state between slices, so a flush
 * has to make everything written so far decodable. Input streams read zlib, gzip or damaged bytes,
 * from memory when all of it is there at once, or from a TrickleInStream when it arrives in pieces
 * and BlockException and checkpoints come into play. Random input is seeded, so a failure repeats.
 */
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "kqcore/base/rdr/TrickleInStream_test.h"
#include "kqcore/base/rdr/ZlibInStream.h"
#include "kqcore/base/rdr/ZlibOutStream.h"
#include "kqcore/base/rdr/ZlibPeerInflater_test.h"
#include "kqcore/base/rdr/ZstdOutStream.h"

namespace rdr {
namespace {

// Compressible but not trivial.
std::string sample(int n, unsigned seed = 1) {
  std::mt19937 rng(seed);
  std::string s(size_t(n), '\0');
  // The literal has 15 characters, so % 15 never picks its terminating NUL; the space is in it
  // twice and comes up about twice as often.
  for (auto& c : s) c = "abcdefgh  \n0123"[rng() % 15];
  return s;
}

// Copies what was written from offset from on. from must not exceed length(): the negative
// difference would become a huge size_t.
std::string bytes(MemOutStream& out, int from = 0) {
  return std::string(reinterpret_cast<const char*>(out.data()) + from, size_t(out.length() - from));
}

// One context serves all feed() calls, so a frame left open by one chunk goes on in the next.
class PeerZstd {
 public:
  PeerZstd() : dctx(ZSTD_createDCtx()) {}
  ~PeerZstd() { ZSTD_freeDCtx(dctx); }
  std::string feed(const std::string& in) {
    std::string out;
    ZSTD_inBuffer ib = {in.data(), in.size(), 0};
    for (;;) {
      char buf[4096];
      ZSTD_outBuffer ob = {buf, sizeof buf, 0};
      size_t rc = ZSTD_decompressStream(dctx, &ob, &ib);
      EXPECT_FALSE(ZSTD_isError(rc)) << ZSTD_getErrorName(rc);
      out.append(buf, ob.pos);
      // A full output buffer may mean that more decoded bytes are held in the context, so used-up
      // input alone does not end the loop. 700 decoded bytes leave room in the 4096 and end it.
      if (ib.pos == ib.size && ob.pos < ob.size) break;
    }
    return out;
  }

 private:
  ZSTD_DCtx* dctx;
};

TEST(ZlibOutStream, EveryFlushDecodesCompletely) {
  using D = ZlibOutStream::Deflater;
  const struct {
    bool raw;
    D deflater;
  } cases[] = {{false, D::kZlib}, {true, D::kZlib}, {false, D::kSmallBlocks}};
  for (const auto& [raw, deflater] : cases) {
    SCOPED_TRACE(testing::Message() << raw << " " << int(deflater));
    MemOutStream wire;
    ZlibOutStream out(&wire, 0, 6, raw, deflater);
    out.flush();  // nothing written yet: nothing to say
    EXPECT_EQ(wire.length(), 0);
    // One inflater per case: later chunks refer back to earlier data and cannot be decoded from a
    // fresh state.
    ZlibPeerInflater peer(raw);
    int sent = 0;
    for (int size : {1, 700, 40000, 16384, 3}) {
      std::string msg = sample(size, unsigned(size));
      out.writeBytes(msg.data(), size);
      out.flush();
      std::string chunk = bytes(wire, sent);
      if (sent == 0) {
        // Comparing two bools checks both ways: 0x78 must be there without raw and must be absent
        // with it. Only the first chunk can carry the header.
        EXPECT_EQ(chunk[0] == '\x78', !raw);  // the zlib header
      }
      sent = wire.length();
      EXPECT_EQ(peer.feed(chunk), msg);
      out.flush();  // a second flush adds nothing
      EXPECT_EQ(wire.length(), sent);
    }
    // Counts the bytes written in, 57088 in all, not the compressed ones on the wire.
    EXPECT_EQ(out.length(), 1 + 700 + 40000 + 16384 + 3);
  }
}

TEST(ZstdOutStream, EveryFlushDecodesCompletely) {
  MemOutStream wire;
  ZstdOutStream out(&wire);
  EXPECT_FALSE(out.flushCompressed(false));
  PeerZstd peer;
  int sent = 0;
  for (int size : {1, 700, 40000, 3}) {
    std::string msg = sample(size, unsigned(size));
    out.writeBytes(msg.data(), size);
    out.flush();
    // The peer gets only the new slice and must return the whole message, so no part of it may
    // stay behind in the compressor.
    EXPECT_EQ(peer.feed(bytes(wire, sent)), msg);
    sent = wire.length();
  }
}

TEST(ZstdOutStream, LevelChangeEndsTheFrame) {
  MemOutStream wire;
  ZstdOutStream out(&wire, 0, 3);
  std::string a = sample(5000, 1), b = sample(5000, 2);
  out.writeBytes(a.data(), 5000);
  out.flush();
  int flushed = wire.length();
  // Flushed, but the frame is still open.
  EXPECT_TRUE(ZSTD_isError(ZSTD_findFrameCompressedSize(wire.data(), size_t(flushed))));
  out.setCompressionLevel(3);  // the same level: nothing happens
  EXPECT_EQ(wire.length(), flushed);
  // A new level has to write the end of the open frame, which is why the wire grows here without
  // any new data.
  out.setCompressionLevel(9);
  EXPECT_EQ(out.getCompressionLevel(), 9);
  int first = wire.length();
  EXPECT_GT(first, flushed);
  // The first frame's size equals all that is on the wire: the frame is complete and nothing of a
  // next one has been written yet.
  EXPECT_EQ(ZSTD_findFrameCompressedSize(wire.data(), size_t(first)), size_t(first));
  out.writeBytes(b.data(), 5000);
  out.flush();
  // The next frame starts right after the first one.
  PeerZstd peer;
  // Cut exactly at the frame border; the same context then takes the second frame without a reset.
  EXPECT_EQ(peer.feed(bytes(wire).substr(0, size_t(first))), a);
  EXPECT_EQ(peer.feed(bytes(wire, first)), b);
  EXPECT_EQ(bytes(wire).substr(size_t(first), 4), "\x28\xB5\x2F\xFD");  // frame magic
  EXPECT_LE(ZstdOutStream::minCompressionLevel(), 1);
  EXPECT_GE(ZstdOutStream::maxCompressionLevel(), 19);
}

TEST(CompressingStreams, RefuseItemsLargerThanTheBufferAndMissingTargets) {
  MemOutStream wire;
  // A buffer of 2 bytes cannot hold the 4-byte item of writeU32, however often it is flushed.
  ZlibOutStream zlib(&wire, 2);
  ZstdOutStream zstd(&wire, 2);
  ZlibOutStream zlibNoTarget;
  ZstdOutStream zstdNoTarget;
  struct Case {
    OutStream* out;
    const char* message;
  } cases[] = {
      {&zlib, "ZlibOutStream overrun: max itemSize exceeded"},
      {&zstd, "ZstdOutStream overrun: max itemSize exceeded"},
      {&zlibNoTarget, "ZlibOutStream: no underlying stream"},
      {&zstdNoTarget, "ZstdOutStream: no underlying stream"},
  };
  for (auto& c : cases) {
    try {
      // Both calls are inside the try because the error may come from the write itself or only
      // from the flush, which needs the target.
      c.out->writeU32(1);
      c.out->flush();
      FAIL() << c.message;
    } catch (plat::Exception& e) {
      EXPECT_STREQ(e.str(), c.message);
    }
  }
}

// zlib's own gzip writer, with every optional header field.
std::string gzipped(const std::string& data) {
  // Zeroed, because deflateInit2 reads the allocator fields and takes null as a request for its
  // defaults.
  z_stream zs{};
  // Window bits 31 are 15 for the largest window plus 16, which asks zlib for a gzip wrapper
  // instead of its own.
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
  static char name[] = "font.bin", comment[] = "note";
  static Bytef extra[] = {1, 2, 3};
  // zlib keeps only the pointer to this header and reads it during deflate(), so h and the arrays
  // must live until then.
  gz_header h{};
  h.name = reinterpret_cast<Bytef*>(name);
  h.comment = reinterpret_cast<Bytef*>(comment);
  h.extra = extra;
  h.extra_len = 3;
  h.hcrc = 1;
  EXPECT_EQ(deflateSetHeader(&zs, &h), Z_OK);
  // A single Z_FINISH call returns Z_STREAM_END only if all output fits. The 1000 spare bytes
  // cover header, trailer and the slight growth of incompressible data.
  std::string out(data.size() + 1000, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = unsigned(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = unsigned(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Everything the stream yields until its end, or the error text.
std::string inflateAll(const std::string& compressed, bool gzip, std::string* error) {
  MemInStream mem(compressed.data(), int(compressed.size()));
  std::string got;
  // Only an exception leaves the loop. ZlibEndOfStream is also a plat::Exception, so it is caught
  // first; otherwise a regular end would be reported as an error. Bytes read before a failure are
  // still returned.
  try {
    ZlibInStream in(0, gzip);
    in.setUnderlying(&mem);
    for (;;) {
      uint8_t buf[1000];
      int n = 1000;
      // n goes in as the most wanted and comes back as the number delivered. The bytes are taken
      // through p, as they need not be in buf.
      const uint8_t* p = in.readItems(buf, 1, &n);
      got.append(reinterpret_cast<const char*>(p), size_t(n));
    }
  } catch (ZlibEndOfStream&) {
  } catch (plat::Exception& e) {
    *error = e.str();
  }
  return got;
}

TEST(ZlibInStream, ReadsGzipAndChecksItsFraming) {
  std::string data = sample(50000);
  std::string good = gzipped(data);
  size_t n = good.size();
  struct Case {
    const char* what;
    // 0 means undamaged. The gzip trailer is 4 bytes of CRC and 4 of length, so n - 8 hits the CRC
    // and n - 1 the length.
    size_t at;  // byte changed
    const char* error;
  } cases[] = {
      {"intact", 0, ""},
      {"bad magic", 1, "Bad gzip header"},
      {"bad method", 2, "Bad gzip header"},
      {"bad CRC", n - 8, "Bad gzip trailer"},
      {"bad length", n - 1, "Bad gzip trailer"},
      {"bad data", n / 2, "?"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string z = good;
    // XOR with a nonzero mask is sure to change the byte: the second magic byte 0x8B becomes 0x8C,
    // the method 8 becomes 0x48.
    if (c.at) z[c.at] = char(z[c.at] ^ (c.at == 1 ? 0x07 : 0x40));
    std::string error;
    std::string got = inflateAll(z, true, &error);
    if (*c.error == '?') {
      EXPECT_FALSE(error.empty());  // either the inflater or the CRC notices
    } else {
      EXPECT_EQ(error, c.error);
    }
    if (!c.at) {
      EXPECT_TRUE(got == data);  // read without checkpoints, far beyond the buffer
    }
  }
  std::string error;
  // Leaves 5 of the 8 trailer bytes: a cut trailer is reported like a wrong one, not as a regular
  // end.
  inflateAll(good.substr(0, n - 3), true, &error);
  EXPECT_EQ(error, "Bad gzip trailer");
}

// The trailer may arrive after the data: it is checked once it is there.
TEST(ZlibInStream, LateGzipTrailerIsStillChecked) {
  std::string data = sample(30000);
  std::string good = gzipped(data);
  for (bool damaged : {false, true}) {
    SCOPED_TRACE(damaged);
    std::string z = good;
    // Hits the third CRC byte, which is part of the first feed; only the 4 length bytes are held
    // back.
    if (damaged) z[z.size() - 6] ^= 1;
    TrickleInStream compressed(500);
    compressed.feed(z.data(), int(z.size()) - 4);
    ZlibInStream in(0, true);
    in.setUnderlying(&compressed);
    std::string got;
    uint8_t buf[700];
    // Stops at the known size, since asking for more would already need the trailer.
    while (got.size() < data.size()) {
      int n = 700;
      const uint8_t* p = in.readItems(buf, 1, &n);
      got.append(reinterpret_cast<const char*>(p), size_t(n));
      in.setCheckpoint();
    }
    EXPECT_TRUE(got == data);
    // All data is out but half the trailer is missing, so the stream can report neither the end
    // nor an error yet.
    EXPECT_THROW(in.readU8(), BlockException);
    compressed.feed(z.data() + z.size() - 4, 4);
    try {
      in.readU8();
      FAIL();
    } catch (ZlibEndOfStream&) {
      EXPECT_FALSE(damaged);
    } catch (plat::Exception& e) {
      EXPECT_TRUE(damaged);
      EXPECT_STREQ(e.str(), "Bad gzip trailer");
    }
  }
}

TEST(ZlibInStream, UnitLargerThanTheBufferCannotBeRewound) {
  std::string data = sample(20000);
  MemOutStream wire;
  ZlibOutStream out(&wire);
  out.writeBytes(data.data(), int(data.size()));
  out.flush();
  TrickleInStream compressed;
  compressed.feed(wire.data(), wire.length());
  ZlibInStream in;
  in.setUnderlying(&compressed);
  // Stays at position 0 during the whole 20000-byte read, so the stream would have to go back that
  // far.
  in.setCheckpoint();
  std::vector<uint8_t> buf(20000);
  EXPECT_EQ(std::memcmp(in.readBytes(buf.data(), 20000), data.data(), 20000), 0);
  try {
    in.readU8();  // runs out: the checkpoint is no longer in the buffer
    FAIL();
  } catch (plat::Exception& e) {
    // A BlockException would also land in this handler; the text tells that the stream gave up
    // instead of promising a retry.
    EXPECT_STREQ(e.str(), "InStream overrun: buffer size exceeded");
  }
}

TEST(ZlibInStream, ReadingPastTheEndIsAnEndOfStream) {
  std::string z(64, '\0');
  // Holds the room available on the way in and the compressed size on the way out.
  uLongf len = uLongf(z.size());
  ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(z.data()), &len,
                      reinterpret_cast<const Bytef*>("hello"), 5, 6),
            Z_OK);
  z.resize(len);
  // The decoder may take from its source only what belongs to the stream; these 8 bytes are
  // counted again at the end.
  z += "trailing";  // not part of the zlib stream
  MemInStream mem(z.data(), int(z.size()));
  ZlibInStream in;
  in.setUnderlying(&mem);
  uint8_t buf[5];
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(in.readBytes(buf, 5)), 5), "hello");
  try {
    in.readU8();
    FAIL();
  } catch (EndOfStream& e) {  // callers catch it as the general end of stream
    EXPECT_STREQ(e.type(), "ZlibEndOfStream");
    EXPECT_STREQ(e.str(), "End of zlib stream");
  }
  EXPECT_THROW(in.readU8(), ZlibEndOfStream);  // and again
  EXPECT_EQ(mem.nUnread(), 8);                 // what follows the stream stays unread
}

TEST(ZlibInStream, DamagedInputOnlyEverThrows) {
  std::string data = sample(20000);
  MemOutStream wire;
  ZlibOutStream out(&wire);
  out.writeBytes(data.data(), int(data.size()));
  out.flush();
  std::string good = bytes(wire);
  std::mt19937 rng(7);
  for (int i = 0; i < 300; i++) {
    std::string z = good;
    for (int k = 0; k < 3; k++) z[rng() % z.size()] = char(rng());
    // Every third input is also cut short, possibly down to nothing.
    if (i % 3 == 0) z.resize(rng() % z.size());
    // The 100 million bytes skipped below are far more than an input of this size can inflate to,
    // so the loop cannot run out first.
    MemInStream mem(z.data(), int(z.size()));
    // The stream was never finished, so reading on always ends in an error.
    EXPECT_THROW(
        {
          ZlibInStream in;
          in.setUnderlying(&mem);
          for (int k = 0; k < 100000; k++) in.skip(1000);
        },
        plat::Exception);
  }
}

// A non-blocking reader over the inflated data: each unit is re-read from its
// checkpoint until it is complete, while the window moves through the buffer.
TEST(ZlibInStream, RewindsToTheCheckpointAcrossRefills) {
  MemOutStream wire;
  ZlibOutStream out(&wire);
  std::vector<std::string> msgs;
  for (int i = 0; i < 60; i++) {
    msgs.push_back(sample(500 + i * 97, unsigned(i)));
    // The length prefix makes a unit of two reads, either of which may run out of data.
    out.writeU16(uint16_t(msgs.back().size()));
    out.writeBytes(msgs.back().data(), int(msgs.back().size()));
    out.flush();
  }
  std::string z = bytes(wire);
  TrickleInStream compressed;
  ZlibInStream in;
  in.setUnderlying(&compressed);
  size_t next = 0;
  std::vector<uint8_t> buf(20000);
  // Pieces of 251 bytes ignore the unit borders, so the data can stop at any point of a unit.
  for (size_t fed = 0; fed < z.size(); fed += 251) {
    compressed.feed(z.data() + fed, int(std::min<size_t>(251, z.size() - fed)));
    try {
      for (;;) {
        int len = in.readU16();
        const uint8_t* p = in.readBytes(buf.data(), len);
        ASSERT_EQ(std::string(reinterpret_cast<const char*>(p), size_t(len)), msgs[next]) << next;
        // Only after both parts are read: a checkpoint between them would make the next attempt
        // take message bytes for a length.
        in.setCheckpoint();
        next++;
      }
    } catch (BlockException&) {
    }
  }
  EXPECT_EQ(next, msgs.size());
}

TEST(ZlibInStream, SkipPendingDropsWhatIsHeld) {
  MemOutStream wire;
  ZlibOutStream out(&wire);
  out.writeBytes("abcdef", 6);
  out.flush();
  int first = wire.length();
  out.writeBytes("ghij", 4);
  out.flush();
  TrickleInStream compressed;
  compressed.feed(wire.data(), first);
  ZlibInStream in;
  in.setUnderlying(&compressed);
  EXPECT_EQ(in.readU16(), 0x6162);
  EXPECT_THROW(in.skipPending(), BlockException);  // dropped "cdef", nothing more to decode
  // 2 bytes read and 4 dropped. Unlike a failed read, the BlockException does not bring the
  // dropped bytes back.
  EXPECT_EQ(in.pos(), 6);
  compressed.feed(wire.data() + first, wire.length() - first);
  EXPECT_TRUE(in.skipPending());
  EXPECT_EQ(in.pos(), 10);
}

}  // namespace
}  // namespace rdr
