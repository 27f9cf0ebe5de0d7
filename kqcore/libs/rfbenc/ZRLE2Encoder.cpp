#include "kqcore/libs/rfbenc/ZRLE2Encoder.h"

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/rfb/PixelBuffer.h"
#include "kqcore/libs/rfbenc/EncoderParams.h"

namespace rfb {

namespace {
// The level of ZstdLevel 0 for 32-bit pixels and for smaller ones.
constexpr int kAutoLevel32 = -3;
constexpr int kAutoLevelSmall = 7;
constexpr int kWindowLog = 21;
constexpr int kLevelWithWideWindow = 3;
}  // namespace

ZRLE2Encoder::ZRLE2Encoder(EncoderCallback* cb, int enc, bool lengthPrefix)
    : Encoder(cb, enc),
      configuredLevel_(zstdLevel),
      currentLevel_(configuredLevel_ == 0 ? kAutoLevel32 : configuredLevel_),
      zstd_(nullptr, rdr::ZstdOutStream::kDefaultBufferSize, currentLevel_),
      coder_(this, cb, 64, true, false, true),
      lengthPrefix_(lengthPrefix) {
  applyWindow();
}

// A desktop repeats itself further back than the 512 KiB window of the
// fast levels reaches: a 2 MiB one finds it, and the longer matches make
// zstd faster as well as the output smaller, at 8 bits per pixel too. From
// level 3 on the level's own window is as wide or wider.
void ZRLE2Encoder::applyWindow() {
  const bool wide = currentLevel_ < kLevelWithWideWindow;
  zstd_.setParameter(rdr::ZstdOutStream::Param::kWindowLog, wide ? kWindowLog : 0);
}

std::unique_ptr<Encoder> ZRLE2Encoder::create(EncoderCallback* cb, int enc) {
  return std::make_unique<ZRLE2Encoder>(cb, enc, cb->majorVersion() == 3);
}

void ZRLE2Encoder::writeRectData(const Rect& r, rdr::OutStream* os, PixelBuffer* pb, PixelBuffer*) {
  checkSource(r, pb);
  if (!XrleCoder::canCode(pb->getPF()))
    throw plat::Exception(0, "ZRLE2 cannot encode pixels of %d bits", int(pb->getPF().bpp));
  if (lengthPrefix_) {
    mem_.clear(0, 32768);
    zstd_.setUnderlying(&mem_);
  } else {
    zstd_.setUnderlying(os);
  }
  if (configuredLevel_ == 0) {
    int wanted = pb->getPF().bpp == 32 ? kAutoLevel32 : kAutoLevelSmall;
    if (wanted != currentLevel_) {
      currentLevel_ = wanted;
      zstd_.setCompressionLevel(wanted);
      applyWindow();
    }
  }
  coder_.writeRect(r, &zstd_, pb);
  zstd_.flushCompressed(false);
  if (lengthPrefix_) {
    os->writeU32(uint32_t(mem_.length()));
    os->writeBytes(mem_.data(), mem_.length());
  }
}

void ZRLE2Encoder::reset() {
  zstd_.reset();
  coder_.reset();
}

}  // namespace rfb
