// Inflates zlib-wrapped data, or with gzip framing a gzip member, read from
// an underlying stream. Reading past the end of the compressed data throws
// ZlibEndOfStream (an EndOfStream); damaged data throws plat::Exception. In
// gzip mode the trailer (CRC-32 and length) is checked as soon as the end of
// the deflate data has been decoded and the trailer has arrived.
#pragma once

#include <cstdint>

#include "kqcore/base/rdr/InStream.h"

struct z_stream_s;

namespace rdr {

class ZlibEndOfStream : public EndOfStream {
 public:
  ZlibEndOfStream();
};

class ZlibInStream : public InStream {
 public:
  static constexpr int kDefaultBufferSize = 16800;

  // bufferSize 0 (or less): 16800.
  explicit ZlibInStream(int bufferSize = 0, bool gzip = false);
  ~ZlibInStream() override;

  // Attaches the compressed source and empties the output window. With gzip
  // framing the header is read and checked now ("Bad gzip header") and a new
  // member starts.
  void setUnderlying(InStream* is);
  InStream* getUnderlying() const noexcept { return underlying; }
  // Readies the inflater for a new compressed stream.
  void reset();
  // Drops the decompressed bytes held, then (unless the underlying stream
  // is at its end: false) decompresses once more from the input at hand and
  // drops that too. BlockException when nothing could be decoded.
  bool skipPending();

  int pos() override { return addPos(offset, int(ptr - buffer)); }
  // The bytes from the checkpoint on are kept for a rewind. A unit larger
  // than the buffer is still read, but a rewind into it then throws
  // "InStream overrun: buffer size exceeded".
  void setCheckpoint() override;
  void rewind() override;

 protected:
  bool overrun(int itemSize) override;

 private:
  void readGzipHeader();
  // Moves the bytes from the checkpoint on to the buffer start.
  void compact();
  // One inflate call: the bytes produced, or -1 when no input came.
  int decompressStep();
  // False while the trailer has not fully arrived.
  bool checkTrailer();
  void startMember();

  InStream* underlying = nullptr;
  z_stream_s* zs;
  int bufferSize;
  int offset = 0;
  uint8_t* buffer;
  bool gzip;
  bool checkpointLost = false;
  bool roomLeft = false;
  bool streamEnded = false;
  bool trailerPending = false;
  int trailerGot = 0;
  uint8_t trailer[8];
  unsigned long crc = 0;
  uint32_t outLength = 0;
};

}  // namespace rdr
