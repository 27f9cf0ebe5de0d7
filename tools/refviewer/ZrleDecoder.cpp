/*
 * Inflates ZRLE data through one zlib stream kept for the decoder's lifetime, appending up to 64
 * KiB per step and checking the limit each time.
 */
#include "tools/refviewer/ZrleDecoder.h"

#include <zlib.h>

#include "tools/refviewer/ViewerError.h"

namespace refviewer {

// The value-initialized z_stream has null allocator hooks, which inflateInit takes as a request
// for zlib's defaults.
ZrleDecoder::ZrleDecoder(bool lengthPrefix)
    : CompressedTileDecoder(TileReader::Kind::ZRLE, lengthPrefix, "ZRLE"), zs(new z_stream()) {
  if (inflateInit(zs.get()) != Z_OK) throw std::runtime_error("inflateInit failed");
}

ZrleDecoder::~ZrleDecoder() {
  inflateEnd(zs.get());
}

void ZrleDecoder::decompress(const std::vector<uint8_t>& data, std::vector<uint8_t>& out,
                             size_t limit) {
  zs->next_in = const_cast<Bytef*>(data.data());
  zs->avail_in = unsigned(data.size());
  while (zs->avail_in > 0) {
    size_t old = out.size();
    out.resize(old + 65536);
    zs->next_out = out.data() + old;
    zs->avail_out = 65536;
    int rc = inflate(zs.get(), Z_SYNC_FLUSH);
    out.resize(old + (65536 - zs->avail_out));
    if (rc == Z_STREAM_END) protocolError("ZRLE stream ended");
    if (rc != Z_OK && rc != Z_BUF_ERROR) protocolError("ZRLE data do not inflate (%d)", rc);
    if (out.size() > limit) protocolError("ZRLE data inflate beyond their rectangle");
    // Z_BUF_ERROR only means that no progress was possible; it ends this call and leaves the
    // stream usable.
    if (rc == Z_BUF_ERROR) break;
  }
}

}  // namespace refviewer
