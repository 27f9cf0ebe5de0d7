// Presents a source pixel buffer in another pixel format, translating every
// read on the way out. The translation is chosen when the source's format,
// the target format or the target colour map changes, never per update.
#pragma once

#include <cstdint>
#include <memory>

#include "kqcore/base/rfb/ManagedPixelBuffer.h"
#include "kqcore/base/rfb/PixelBuffer.h"
#include "kqcore/base/rfb/transInitTempl.h"

namespace rfb {

// An n x n x n colour cube whose index is (r * nGreen + g) * nBlue + b: the
// palette offered for a true-colour source shown in a palette format.
class ColorCubeOrth : public ColourMap {
 public:
  ColorCubeOrth(int nRed, int nGreen, int nBlue) : nRed_(nRed), nGreen_(nGreen), nBlue_(nBlue) {}
  void getColour(uint32_t index, ColourEntry* c) const override;
  int size() const override { return nRed_ * nGreen_ * nBlue_; }
  uint32_t lookup(const ColourEntry& c) const override;
  bool isOrthogonal() const override { return true; }

 private:
  int nRed_, nGreen_, nBlue_;
};

class TransPixelBuffer : public PixelBuffer {
 public:
  // channelTables16: true-colour 16 bpp sources use channel tables instead
  // of a 65536-entry lookup table.
  explicit TransPixelBuffer(bool channelTables16 = false);
  ~TransPixelBuffer() override;

  // Takes the source's rect; a source in a new format leads to a new choice.
  // A colour-mapped source of 24 or 32 bpp, or a big-endian one whose
  // channels are not whole bytes, is refused with plat::Exception.
  void setSource(PixelBuffer* source);
  void setPF(const PixelFormat& pf);
  void setColourMap(const ColourMap* cm);
  // A true-colour format whose maxima cap every translated colour; takes
  // effect at the next choice. Other formats are ignored.
  void setLimitPF(const PixelFormat& pf);
  void chooseTranslation();

  const ColourMap* getColourMap() const override;
  void getImage(void* out, const Rect& r, int outStride = 0) override;
  // Translated pixels stay valid until the next call.
  const uint8_t* getPixels(const Rect& r, int* stride) override;
  void prepareRegion(const Region& region) override;

  // The current translator, or null when reads go straight to the source.
  TranslateFn translator() const { return translator_; }
  const ColorCubeOrth* cube() const { return cube_.get(); }

 private:
  bool channelTables16_;
  PixelBuffer* source_ = nullptr;
  PixelFormat lastSourcePF_;
  PixelFormat inPF_;  // the source format as the translator reads it
  uint8_t* table_ = nullptr;
  TranslateFn translator_ = nullptr;
  std::unique_ptr<ColorCubeOrth> cube_;
  const ColourMap* targetCM_ = nullptr;
  std::unique_ptr<ManagedPixelBuffer> scratch_;
  std::unique_ptr<PixelFormat> limitPF_;
};

}  // namespace rfb
