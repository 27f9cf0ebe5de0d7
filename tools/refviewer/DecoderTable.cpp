/*
 * Registers one decoder object for each supported encoding and looks it up by number. The same
 * object serves every rectangle of its number, so state it keeps carries over from one to the
 * next.
 */
#include "tools/refviewer/DecoderTable.h"

#include "tools/refviewer/CopyRectDecoder.h"
#include "tools/refviewer/Encodings.h"
#include "tools/refviewer/HextileDecoder.h"
#include "tools/refviewer/JpegDecoder.h"
#include "tools/refviewer/JrleDecoder.h"
#include "tools/refviewer/RawDecoder.h"
#include "tools/refviewer/TrleDecoder.h"
#include "tools/refviewer/Zrle2Decoder.h"
#include "tools/refviewer/ZrleDecoder.h"

namespace refviewer {

DecoderTable::DecoderTable() {
  set(encoding::kRaw, std::make_unique<RawDecoder>());
  set(encoding::kCopyRect, std::make_unique<CopyRectDecoder>());
  set(encoding::kHextile, std::make_unique<HextileDecoder>());
  set(encoding::kTRLE, std::make_unique<TrleDecoder>());
  set(encoding::kZRLE, std::make_unique<ZrleDecoder>());
  set(encoding::kZRLE2, std::make_unique<Zrle2Decoder>());
  set(encoding::kJPEG, std::make_unique<JpegDecoder>());
  set(encoding::kJRLE, std::make_unique<JrleDecoder>());
}

void DecoderTable::set(int encoding, std::unique_ptr<Decoder> decoder) {
  if (decoder)
    decoders[encoding] = std::move(decoder);
  else
    decoders.erase(encoding);
}

// The table keeps ownership: the pointer is valid until set() replaces or removes that number, or
// the table is destroyed.
Decoder* DecoderTable::find(int encoding) const {
  auto it = decoders.find(encoding);
  return it == decoders.end() ? nullptr : it->second.get();
}

}  // namespace refviewer
