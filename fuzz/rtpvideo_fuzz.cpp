// The reference viewer's decoder of the RTP video payload, fed a sequence
// of payloads with losses between them: whatever the bytes, it refuses them
// with an ordinary error or draws inside its framebuffer; the decoder lives
// on after a refusal, as it does on a connection that reports and goes on.
//
// Input: per payload a byte of flags (bit 0: a payload is missing before
// this one), a u16 length and that many payload bytes.
#include <cstdint>
#include <string>

#include "fuzz/FuzzInput.h"
#include "tools/refviewer/Framebuffer.h"
#include "tools/refviewer/RfbPayloadDecoder.h"
#include "tools/refviewer/ViewerError.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  refviewer::Framebuffer fb;
  refviewer::RfbPayloadDecoder decoder(fb);
  size_t pos = 0;
  while (size - pos >= 3) {
    bool lost = data[pos] & 1;
    size_t length = size_t(data[pos + 1]) << 8 | data[pos + 2];
    pos += 3;
    if (length > size - pos) length = size - pos;
    std::string payload(reinterpret_cast<const char*>(data + pos), length);
    pos += length;
    try {
      fuzz::refusalIsFine([&] { decoder.decode(payload, !lost); });
    } catch (const refviewer::ViewerError&) {
    }
  }
  return 0;
}
