#include "kqcore/base/rdr/ZlibSmallBlockDeflater.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "kqcore/base/rdr/MemOutStream.h"
#include "kqcore/base/rdr/ZlibPeerInflater_test.h"

namespace rdr {
namespace {

// "same", or where two long texts first differ.
std::string compared(const std::string& got, const std::string& want) {
  if (got == want) return "same";
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) at++;
  return std::to_string(got.size()) + " bytes for " + std::to_string(want.size()) +
         ", the first difference at " + std::to_string(at);
}

// The deflater writing to memory; each call gives what it wrote.
class Deflater {
 public:
  explicit Deflater(int level = -1) : d(level) {}
  std::string write(const std::string& data) {
    d.write(reinterpret_cast<const uint8_t*>(data.data()), data.size(), wire);
    return taken();
  }
  std::string flush(bool full = false) {
    d.flush(wire, full);
    return taken();
  }
  std::string writeFlushed(const std::string& data) {
    std::string written = write(data);
    return written + flush();
  }

  ZlibSmallBlockDeflater d;
  MemOutStream wire;

 private:
  std::string taken() {
    std::string s(reinterpret_cast<const char*>(wire.data()) + sent, size_t(wire.length() - sent));
    sent = wire.length();
    return s;
  }
  int sent = 0;
};

using Maker = std::string (*)(size_t n, std::mt19937& rng);

// Data of many kinds: each picks the block type and the code paths that
// the compression of it takes.
struct Kind {
  const char* name;
  Maker make;
};
const Kind kKinds[] = {
    // Incompressible: stored blocks.
    {"noise",
     [](size_t n, std::mt19937& rng) {
       std::string s(n, '\0');
       for (char& c : s) c = char(rng());
       return s;
     }},
    // A few symbols, some far more common: codes of the block's own.
    {"skewed",
     [](size_t n, std::mt19937& rng) {
       std::string s(n, '\0');
       for (char& c : s) c = "\x00\x00\x00\x00\x01\x01\xFF\x10\x80\x7F"[rng() % 10];
       return s;
     }},
    // Repeats near and far, runs and the longest matches.
    {"repeats",
     [](size_t n, std::mt19937& rng) {
       std::string s;
       while (s.size() < n) {
         size_t k = rng() % 4;
         if (k == 0 || s.size() < 300) {
           s += char(rng());
         } else if (k == 1) {
           s.append(1 + rng() % 600, char(rng() % 3));
         } else {
           size_t back = 1 + rng() % std::min<size_t>(s.size(), 40000);
           size_t len = 3 + rng() % 300;
           for (size_t i = 0; i < len; i++) s += s[s.size() - back];
         }
       }
       s.resize(n);
       return s;
     }},
    // Bytes whose counts grow like the Fibonacci numbers, among bytes of
    // noise that leave little to match: long codes, and code-length codes
    // that must be cut to seven bits.
    {"deep_codes",
     [](size_t n, std::mt19937& rng) {
       std::string s;
       for (int sym = 0, a = 1, b = 1; sym < 16; sym++) {
         s.append(size_t(a), char(sym));
         int c = a + b;
         a = b;
         b = c;
       }
       while (s.size() < 10000) s += char(16 + rng() % 240);
       std::shuffle(s.begin(), s.end(), rng);
       s.resize(std::min(s.size(), n));
       return s;
     }},
    // Text: many symbols, some of every code length.
    {"text",
     [](size_t n, std::mt19937& rng) {
       static const char* words[] = {"the ", "window ", "of ", "a ", "tile\n", "pixel ", "0x1f, "};
       std::string s;
       while (s.size() < n) s += words[rng() % 7] + std::string(rng() % 5 == 0 ? "!" : "");
       s.resize(n);
       return s;
     }},
};

// Every flush makes all data written so far come out of the peer's
// inflater, for pieces of every kind and size, also larger than a block
// and than the window.
TEST(ZlibSmallBlockDeflater, EveryFlushDecodesAllWrittenSoFar) {
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    std::mt19937 rng(7);
    Deflater out;
    ZlibPeerInflater peer;
    for (size_t size : {1, 2, 3, 100, 700, 5000, 16384, 16385, 40000, 70000, 3}) {
      SCOPED_TRACE(size);
      std::string data = kind.make(size, rng);
      ASSERT_EQ(compared(peer.feed(out.writeFlushed(data)), data), "same");
      EXPECT_EQ(out.flush(), "") << "a second flush adds nothing";
    }
  }
}

// After a reset the stream starts again: the bytes from there decode with
// a fresh inflater, whatever came before them.
TEST(ZlibSmallBlockDeflater, EachResetStartsAStreamThatDecodesAlone) {
  std::mt19937 rng(3);
  Deflater out;
  std::vector<std::string> data, wire;
  for (int part = 0; part < 40; part++) {
    out.d.reset();
    // Pieces that the parts before hold too, as the tiles of a screen do.
    std::string sent, expected;
    for (int piece = 0; piece < 3; piece++) {
      std::string d = kKinds[size_t(part + piece) % std::size(kKinds)].make(50 + rng() % 400, rng);
      if (!data.empty() && piece == 0) d += data.back().substr(0, 100);
      sent += out.writeFlushed(d);
      expected += d;
    }
    data.push_back(expected);
    wire.push_back(sent);
  }
  for (size_t i = 0; i < data.size(); i++) {
    SCOPED_TRACE(i);
    ZlibPeerInflater fresh;
    EXPECT_EQ(compared(fresh.feed(wire[i]), data[i]), "same");
  }
}

// After a full flush nothing refers back: the later bytes decode on their
// own (without a stream header, which came at the start).
TEST(ZlibSmallBlockDeflater, AfterAFullFlushNothingRefersBack) {
  std::mt19937 rng(5);
  Deflater out;
  std::string first = kKinds[2].make(3000, rng);
  ZlibPeerInflater peer;
  std::string head = out.write(first);
  ASSERT_EQ(compared(peer.feed(head + out.flush(true)), first), "same");
  std::string second = first.substr(0, 1000) + first;
  std::string later = out.writeFlushed(second);
  ZlibPeerInflater raw(true);
  EXPECT_EQ(compared(raw.feed(later), second), "same");
  EXPECT_EQ(compared(peer.feed(later), second), "same");
}

// A reset drops what was written and not yet flushed.
TEST(ZlibSmallBlockDeflater, AResetDropsTheOpenBlock) {
  Deflater out;
  EXPECT_EQ(out.write("dropped"), "");
  out.d.reset();
  ZlibPeerInflater peer;
  EXPECT_EQ(peer.feed(out.writeFlushed("kept")), "kept");
}

// Level 0 stores: the stream header, then per block its five header bytes
// and the data.
TEST(ZlibSmallBlockDeflater, LevelZeroStores) {
  Deflater out(0);
  std::string data(40000, 'a');
  std::string wire = out.writeFlushed(data);
  ZlibPeerInflater peer;
  EXPECT_EQ(compared(peer.feed(wire), data), "same");
  EXPECT_EQ(wire.size(), 2 + data.size() + 5 * 3);
}

// Compressible data comes out much smaller, in every block size.
TEST(ZlibSmallBlockDeflater, CompressibleDataShrinks) {
  std::mt19937 rng(9);
  for (size_t piece : {60, 400, 16384}) {
    SCOPED_TRACE(piece);
    Deflater out;
    std::string all, wire;
    for (int i = 0; i < 20; i++) {
      std::string d = kKinds[4].make(piece, rng);
      all += d;
      wire += out.writeFlushed(d);
    }
    ZlibPeerInflater peer;
    EXPECT_EQ(compared(peer.feed(wire), all), "same");
    EXPECT_LT(wire.size(), all.size() / 2);
  }
}

// Long streams of one repeated tile of 256 colours, the longest matches
// all along, come out near zlib's size: the places inside long matches are
// found again too.
TEST(ZlibSmallBlockDeflater, LongRepeatsStayNearZlib) {
  std::mt19937 rng(5);
  uint32_t colours[256];
  for (uint32_t& c : colours) c = uint32_t(rng());
  for (int side : {16, 32, 64}) {
    for (int bytesPerPixel : {1, 4}) {
      std::string tile;
      for (int i = 0; i < side * side; i++) {
        uint32_t c = colours[rng() % 256];
        tile.append(reinterpret_cast<const char*>(&c), size_t(bytesPerPixel));
      }
      std::string all;
      while (all.size() < 256 * 1024) all += tile;
      Deflater out;
      std::string wire = out.writeFlushed(all);
      ZlibPeerInflater peer;
      EXPECT_EQ(compared(peer.feed(wire), all), "same");
      uLongf zlibSize = compressBound(uLong(all.size()));
      std::vector<Bytef> z(zlibSize);
      ASSERT_EQ(compress2(z.data(), &zlibSize, reinterpret_cast<const Bytef*>(all.data()),
                          uLong(all.size()), Z_DEFAULT_COMPRESSION),
                Z_OK);
      EXPECT_LT(double(wire.size()), 1.3 * double(zlibSize))
          << side << " " << bytesPerPixel << ": " << wire.size() << " for zlib's " << zlibSize;
    }
  }
}

}  // namespace
}  // namespace rdr
