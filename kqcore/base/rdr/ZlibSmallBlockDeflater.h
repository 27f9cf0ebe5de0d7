// A deflater for data flushed every few hundred bytes, such as the tiles of
// a video payload, each of which must decode on its own. Every flush ends a
// deflate block; zlib's work per block (building and comparing its code
// tables) then costs more than the compression itself. Here a block is
// coded with the fixed codes, with codes of its own where they pay, or
// stored, whichever is shortest, with little work per block; matches come
// from a short hash chain over (nearly) every position. The output is an ordinary
// zlib stream (RFC 1950 and 1951) for any inflater; it never ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace rdr {

class OutStream;

class ZlibSmallBlockDeflater {
 public:
  // level 0 stores the data uncompressed, like zlib's level 0.
  explicit ZlibSmallBlockDeflater(int level = -1);
  ~ZlibSmallBlockDeflater();
  ZlibSmallBlockDeflater(const ZlibSmallBlockDeflater&) = delete;
  ZlibSmallBlockDeflater& operator=(const ZlibSmallBlockDeflater&) = delete;

  // Adds data to the stream; a full block goes out to `out`.
  void write(const uint8_t* data, size_t length, OutStream& out);
  // Ends the open block, byte-aligned, so that an inflater has everything
  // written so far; without an open block it writes nothing. full: later
  // data refers to nothing before this point.
  void flush(OutStream& out, bool full);
  // Drops the open block and starts a new stream: its header goes out
  // before the next block, and nothing before is referred to.
  void reset();

  // The most data one block holds.
  static constexpr size_t kMaxBlockData = 16384;

  struct Codes;

 private:
  void findMatches(size_t from, size_t to);
  void endBlock(OutStream& out);
  void makeRoom(size_t length);

  const bool store_;
  // The stream's last 32 KiB and the open block's data.
  std::unique_ptr<uint8_t[]> window_;
  size_t fill_ = 0;
  // Stream positions, modulo 2^32: window_[0] is at base_, and the stream
  // starts at start_.
  uint32_t base_ = 0;
  uint32_t start_ = 0;
  // The last position of each hash of three bytes, and for each position
  // the one before it with the same hash.
  std::unique_ptr<uint32_t[]> head_;
  std::unique_ptr<uint32_t[]> chain_;
  // The open block: its data from blockFrom_ in window_, its literals and
  // matches, and how often each code occurs.
  bool open_ = false;
  size_t blockFrom_ = 0;
  std::unique_ptr<uint32_t[]> symbols_;
  size_t symbolCount_ = 0;
  std::unique_ptr<Codes> codes_;
  bool headerDue_ = true;
};

}  // namespace rdr
