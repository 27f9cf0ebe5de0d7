// ZRLE2 (24): the tiles, filtered and raw, through one zstd stream.
#pragma once

#include "tools/refviewer/CompressedTileDecoder.h"

struct ZSTD_DCtx_s;

namespace refviewer {

class Zrle2Decoder : public CompressedTileDecoder {
 public:
  explicit Zrle2Decoder(bool lengthPrefix = true);
  ~Zrle2Decoder() override;

 protected:
  void decompress(const std::vector<uint8_t>& data, std::vector<uint8_t>& out,
                  size_t limit) override;

 private:
  ZSTD_DCtx_s* dctx;
};

}  // namespace refviewer
