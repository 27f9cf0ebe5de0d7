/*
 * Decompresses ZRLE2 data through one zstd context that lives as long as the decoder, so stream
 * state carries over between calls. Output is appended in steps of 64 KiB and checked against the
 * limit after each.
 */
#include "tools/refviewer/Zrle2Decoder.h"

#include <zstd.h>

#include <stdexcept>

#include "tools/refviewer/ViewerError.h"

namespace refviewer {

Zrle2Decoder::Zrle2Decoder(bool lengthPrefix)
    : CompressedTileDecoder(TileReader::Kind::ZRLE2, lengthPrefix, "ZRLE2"),
      dctx(ZSTD_createDCtx()) {
  if (!dctx) throw std::runtime_error("ZSTD_createDCtx failed");
}

Zrle2Decoder::~Zrle2Decoder() {
  ZSTD_freeDCtx(dctx);
}

void Zrle2Decoder::decompress(const std::vector<uint8_t>& data, std::vector<uint8_t>& out,
                              size_t limit) {
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  for (;;) {
    size_t old = out.size();
    out.resize(old + 65536);
    ZSTD_outBuffer o{out.data() + old, 65536, 0};
    size_t rc = ZSTD_decompressStream(dctx, &o, &in);
    out.resize(old + o.pos);
    if (ZSTD_isError(rc)) protocolError("ZRLE2 data do not decompress: %s", ZSTD_getErrorName(rc));
    if (out.size() > limit) protocolError("ZRLE2 data decompress beyond their rectangle");
    // A full output buffer may mean that zstd still holds data, so used-up input alone does not
    // end the loop.
    if (in.pos == in.size && o.pos < o.size) break;
  }
}

}  // namespace refviewer
