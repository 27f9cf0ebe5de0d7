// ZRLE (16): the tiles through one zlib stream.
#pragma once

#include <memory>

#include "tools/refviewer/CompressedTileDecoder.h"

// Declared here so that users of this header need not include zlib.h.
struct z_stream_s;

namespace refviewer {

class ZrleDecoder : public CompressedTileDecoder {
 public:
  explicit ZrleDecoder(bool lengthPrefix = true);
  // Defined in the .cpp file, where z_stream_s is complete, as unique_ptr needs that to delete it.
  ~ZrleDecoder() override;

 protected:
  void decompress(const std::vector<uint8_t>& data, std::vector<uint8_t>& out,
                  size_t limit) override;

 private:
  std::unique_ptr<z_stream_s> zs;
};

}  // namespace refviewer
