// The small-block deflater against zlib's inflater: whatever was written
// and flushed inflates to exactly those bytes, a full flush leaves a point
// from which a raw inflater that knows nothing before it reads on, and each
// reset starts a stream that a fresh inflater reads from its header.
//
// Input: a byte whose bit 0 picks level 0 (stored blocks), then operations.
// Operation byte % 8: 0-4 write, 5 sync flush, 6 full flush, 7 reset. A
// write takes a length byte and a repeat byte: the next 1 + length input
// bytes, repeated 1 + repeat % 64 times (64 times more with bit 7 of the
// operation byte), written in one call or, with bit 6, a unit per call.
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "kqcore/base/rdr/MemOutStream.h"
#include "kqcore/base/rdr/ZlibSmallBlockDeflater.h"

namespace {

constexpr size_t kMostWritten = 512 * 1024;

// An inflater fed the deflater's output piece by piece; each piece must
// give exactly the bytes expected of it, and the stream never ends.
class Reader {
 public:
  explicit Reader(bool raw) {
    if (inflateInit2(&z_, raw ? -15 : 15) != Z_OK) abort();
  }
  ~Reader() { inflateEnd(&z_); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  void feed(const uint8_t* in, size_t n, const std::string& expected) {
    std::string got;
    z_.next_in = const_cast<uint8_t*>(in);
    z_.avail_in = uInt(n);
    uint8_t buf[65536];
    do {
      z_.next_out = buf;
      z_.avail_out = sizeof buf;
      int r = inflate(&z_, Z_SYNC_FLUSH);
      if (r != Z_OK && !(r == Z_BUF_ERROR && z_.avail_in == 0)) abort();
      got.append(reinterpret_cast<char*>(buf), sizeof buf - z_.avail_out);
    } while (z_.avail_in > 0 || z_.avail_out == 0);
    if (got != expected) abort();
  }

 private:
  z_stream z_{};
};

// One stream since a reset: what went out, what of it the readers have
// seen, and the data written since its start and since its last full
// flush.
struct Stream {
  rdr::MemOutStream out;
  size_t fed = 0;
  std::string written, sinceFull;
  size_t checked = 0, checkedSinceFull = 0;
  std::unique_ptr<Reader> zlib = std::make_unique<Reader>(false);
  // From the last full flush on, if any.
  std::unique_ptr<Reader> raw;

  // After a flush: everything written is readable.
  void check() {
    const uint8_t* p = out.data() + fed;
    size_t n = size_t(out.length()) - fed;
    zlib->feed(p, n, written.substr(checked));
    if (raw) raw->feed(p, n, sinceFull.substr(checkedSinceFull));
    fed += n;
    checked = written.size();
    checkedSinceFull = sinceFull.size();
  }
  // Before the stream's header has gone out there is no point within it
  // to start from: the zlib reader starts there.
  void fullFlushed() {
    raw = out.length() > 0 ? std::make_unique<Reader>(true) : nullptr;
    sinceFull.clear();
    checkedSinceFull = 0;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  rdr::ZlibSmallBlockDeflater deflater(data[0] & 1 ? 0 : -1);
  auto stream = std::make_unique<Stream>();
  size_t total = 0;
  for (size_t i = 1; i < size;) {
    const uint8_t op = data[i++];
    switch (op % 8) {
      case 5:
        deflater.flush(stream->out, false);
        stream->check();
        break;
      case 6:
        deflater.flush(stream->out, true);
        stream->check();
        stream->fullFlushed();
        break;
      case 7:
        deflater.reset();
        stream = std::make_unique<Stream>();
        break;
      default: {
        if (i + 2 > size) break;
        size_t unit = std::min<size_t>(1 + data[i], size - i - 2);
        size_t times = (1 + data[i + 1] % 64) * (op & 0x80 ? 64 : 1);
        const uint8_t* bytes = data + i + 2;
        i += 2 + unit;
        if (unit == 0) break;
        times = std::min(times, (kMostWritten - total) / unit);
        std::string all;
        for (size_t t = 0; t < times; t++) all.append(reinterpret_cast<const char*>(bytes), unit);
        total += all.size();
        if (op & 0x40) {
          for (size_t at = 0; at < all.size(); at += unit)
            deflater.write(reinterpret_cast<const uint8_t*>(all.data()) + at, unit, stream->out);
        } else {
          deflater.write(reinterpret_cast<const uint8_t*>(all.data()), all.size(), stream->out);
        }
        stream->written += all;
        stream->sinceFull += all;
        break;
      }
    }
  }
  deflater.flush(stream->out, false);
  stream->check();
  return 0;
}
