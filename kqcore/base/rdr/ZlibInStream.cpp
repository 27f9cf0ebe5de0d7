/*
 * Inflates an underlying stream into a fixed buffer that readers use as their window. overrun
 * first makes room with compact, then calls decompressStep until enough output is there, input
 * runs out or the compressed data ends. For gzip, setUnderlying parses the header, zlib sees just
 * the raw deflate data, and a running checksum and length are compared with the trailer. The
 * underlying checkpoint moves along with the consumed input, so a rewind here works on the output
 * buffer alone.
 */
#include "kqcore/base/rdr/ZlibInStream.h"

#include <zlib.h>

#include <cstring>
#include <memory>

namespace rdr {

namespace {

constexpr int kGzipFlagHcrc = 2;
constexpr int kGzipFlagExtra = 4;
constexpr int kGzipFlagName = 8;
constexpr int kGzipFlagComment = 16;

uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

}  // namespace

// A type of its own lets callers tell the end of the compressed data from the end of the
// underlying stream.
ZlibEndOfStream::ZlibEndOfStream() : EndOfStream("End of zlib stream") {
  setType("ZlibEndOfStream");
}

ZlibInStream::ZlibInStream(int bufSize, bool gzip_)
    : bufferSize(bufSize > 0 ? bufSize : kDefaultBufferSize), gzip(gzip_) {
  // Zero-filled because inflateInit reads the allocator and input fields. The unique_ptr frees the
  // struct if initialization fails.
  std::unique_ptr<z_stream> z(new z_stream());
  // gzip: raw deflate; the framing is read here.
  int rc = gzip ? inflateInit2(z.get(), -15) : inflateInit(z.get());
  if (rc != Z_OK) throw plat::Exception("ZlibInStream: inflateInit failed");
  zs = z.release();
  buffer = new uint8_t[size_t(bufferSize)];
  ptr = end = checkpointPtr = buffer;
}

ZlibInStream::~ZlibInStream() {
  inflateEnd(zs);
  delete zs;
  delete[] buffer;
}

void ZlibInStream::startMember() {
  roomLeft = false;
  streamEnded = false;
  trailerPending = false;
  trailerGot = 0;
  crc = crc32(0, nullptr, 0);
  outLength = 0;
}

void ZlibInStream::reset() {
  // Touches neither the buffer nor ptr and end, so output not yet read survives a reset.
  inflateReset(zs);
  startMember();
}

void ZlibInStream::setUnderlying(InStream* is) {
  underlying = is;
  // Bytes already read move into offset before ptr returns to the start; unread output is dropped.
  // Without gzip the inflate state is kept, so a new stream can continue the old one's data.
  offset = addPos(offset, int(ptr - buffer));
  ptr = end = checkpointPtr = buffer;
  checkpointPos = pos();
  checkpointLost = false;
  if (!underlying) return;
  if (gzip) {
    readGzipHeader();
    reset();
  }
  underlying->setCheckpoint();
}

void ZlibInStream::readGzipHeader() {
  if (underlying->readU8() != 0x1f || underlying->readU8() != 0x8b || underlying->readU8() != 8)
    throw plat::Exception("Bad gzip header");
  int flags = underlying->readU8();
  underlying->skip(6);
  if (flags & kGzipFlagExtra) {
    // Two statements fix the order of the reads, low byte first; operands of one expression could
    // be evaluated either way round.
    int lo = underlying->readU8();
    int hi = underlying->readU8();
    underlying->skip(lo | (hi << 8));
  }
  if (flags & kGzipFlagName)
    while (underlying->readU8() != 0) {
    }
  if (flags & kGzipFlagComment)
    while (underlying->readU8() != 0) {
    }
  if (flags & kGzipFlagHcrc) underlying->skip(2);
}

void ZlibInStream::setCheckpoint() {
  InStream::setCheckpoint();
  checkpointLost = false;
}

void ZlibInStream::rewind() {
  if (checkpointLost) throw plat::Exception("InStream overrun: buffer size exceeded");
  InStream::rewind();
}

void ZlibInStream::compact() {
  if (checkpointPtr != buffer) {
    // With 8 bytes buffered and the checkpoint at 5, the last 3 move to the front, offset grows by
    // 5 and 5 bytes become free.
    int dist = int(checkpointPtr - buffer);
    std::memmove(buffer, checkpointPtr, size_t(end - checkpointPtr));
    offset = addPos(offset, dist);
    ptr -= dist;
    end -= dist;
    checkpointPtr = buffer;
  }
  if (ptr == buffer + bufferSize) {
    // Everything is consumed but pinned by the checkpoint: readers that do
    // not rewind (most blocking ones) go on; a rewind is refused.
    offset = addPos(offset, bufferSize);
    ptr = end = checkpointPtr = buffer;
    checkpointLost = true;
  }
}

bool ZlibInStream::checkTrailer() {
  // May take several calls: trailerGot remembers how many of the 8 bytes are in, and false means
  // the rest has not arrived. The end of the input at this point is reported as a bad trailer.
  while (trailerGot < 8) {
    if (underlying->nUnread() == 0) {
      bool more;
      try {
        more = underlying->check(false, 1);
      } catch (EndOfStream&) {
        throw plat::Exception("Bad gzip trailer");
      }
      if (!more) return false;
    }
    int n = underlying->nUnread() < 8 - trailerGot ? underlying->nUnread() : 8 - trailerGot;
    Bytes b = underlying->takeBytes(n);
    std::memcpy(trailer + trailerGot, b.data, size_t(n));
    trailerGot += n;
    underlying->setCheckpoint();
  }
  trailerPending = false;
  if (le32(trailer) != uint32_t(crc) || le32(trailer + 4) != outLength)
    throw plat::Exception("Bad gzip trailer");
  return true;
}

int ZlibInStream::decompressStep() {
  // The end is thrown one step late, so output from the final inflate call reaches the reader
  // first.
  if (streamEnded) {
    if (trailerPending && !checkTrailer()) return -1;
    throw ZlibEndOfStream();
  }
  // Space left over last time means inflate had nothing more to give without new input. After a
  // full buffer it may still hold output, so it is called even with no input.
  if (roomLeft && underlying->nUnread() == 0 && !underlying->check(false, 1)) return -1;

  uint8_t* out = buffer + (end - buffer);
  const uint8_t* in = underlying->getPtr();
  zs->next_out = out;
  zs->avail_out = unsigned(bufferSize - (end - buffer));
  zs->next_in = const_cast<uint8_t*>(in);
  zs->avail_in = unsigned(underlying->nUnread());
  int rc = inflate(zs, Z_SYNC_FLUSH);
  // Z_BUF_ERROR just means that no progress was possible this time.
  if (rc != Z_OK && rc != Z_BUF_ERROR && rc != Z_STREAM_END)
    throw plat::Exception(0, "ZlibInStream: inflate failed with error %d", rc);
  int produced = int(zs->next_out - out);
  // Input that inflate did not use stays unread, so data behind the compressed part remains
  // available in the underlying stream.
  underlying->setptr(zs->next_in);
  underlying->setCheckpoint();
  end += produced;
  roomLeft = zs->avail_out > 0;
  if (gzip && produced > 0) {
    crc = crc32(crc, out, unsigned(produced));
    outLength += uint32_t(produced);
  }
  if (rc == Z_STREAM_END) {
    streamEnded = true;
    trailerPending = gzip;
    // An incomplete trailer leaves trailerPending set, and the next step tries again.
    if (gzip) checkTrailer();
    if (produced == 0 && !trailerPending) throw ZlibEndOfStream();
  }
  return produced;
}

bool ZlibInStream::overrun(int itemSize) {
  compact();
  if (!underlying) throw plat::Exception("ZlibInStream overrun: no underlying stream");
  int room = int(buffer + bufferSize - ptr);
  // After compact the room is at least one byte, but bytes held for the checkpoint can leave less
  // than itemSize.
  int want = itemSize < room ? itemSize : room;
  while (end - ptr < want)
    if (decompressStep() < 0) return false;
  return true;
}

bool ZlibInStream::skipPending() {
  // Gives up the buffered output, then decompresses one step more and gives that up too. A step
  // without output raises BlockException; false means the underlying stream is at its end.
  ptr = end;
  if (!underlying) throw plat::Exception("ZlibInStream overrun: no underlying stream");
  if (underlying->atEnd()) return false;
  compact();
  if (decompressStep() <= 0) throw BlockException();
  ptr = end;
  return true;
}

}  // namespace rdr
