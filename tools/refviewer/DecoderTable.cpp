#include "tools/refviewer/DecoderTable.h"

#include "tools/refviewer/CopyRectDecoder.h"
#include "tools/refviewer/Encodings.h"
#include "tools/refviewer/HextileDecoder.h"
#include "tools/refviewer/RawDecoder.h"

namespace refviewer {

DecoderTable::DecoderTable() {
  set(encoding::kRaw, std::make_unique<RawDecoder>());
  set(encoding::kCopyRect, std::make_unique<CopyRectDecoder>());
  set(encoding::kHextile, std::make_unique<HextileDecoder>());
}

void DecoderTable::set(int encoding, std::unique_ptr<Decoder> decoder) {
  if (decoder)
    decoders[encoding] = std::move(decoder);
  else
    decoders.erase(encoding);
}

Decoder* DecoderTable::find(int encoding) const {
  auto it = decoders.find(encoding);
  return it == decoders.end() ? nullptr : it->second.get();
}

}  // namespace refviewer
