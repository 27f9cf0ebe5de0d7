// Cursor shapes: an image with a 1-bit transparency mask, or an image with
// an alpha channel. A cursor's rect is relative to its hotspot (the origin):
// drawing at p puts the hotspot on p.
//
// Masks and bitmaps: one row per image row of (width + 7) / 8 bytes; the
// pixel at column i is bit 7 - i % 8 of byte i / 8; a set mask bit is an
// opaque pixel.
#pragma once

#include <cstdint>
#include <memory>

#include "kqcore/base/rfb/ManagedPixelBuffer.h"

namespace rfb {

class CursorWithMask;
class CursorWithAlpha;

class Cursor {
 public:
  Cursor(const PixelFormat& pf, const ColourMap* cm, const Rect& rect) : image_(pf, rect, cm) {}
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;
  virtual ~Cursor() = default;

  virtual void draw(WritablePixelBuffer& target, const Point& pos) const = 0;
  virtual std::unique_ptr<Cursor> clone() const = 0;
  virtual bool equals(const Cursor& other) const = 0;
  // A two-colour bitmap in the mask layout (bit set: colour 1), or null when
  // the opaque pixels have more than two values (and always for alpha).
  virtual std::unique_ptr<uint8_t[]> getBitmap(ColourEntry* colour0,
                                               ColourEntry* colour1) const = 0;
  // Shrinks the image to the visible pixels and the hotspot.
  virtual void crop() = 0;
  virtual void toMask(CursorWithMask& out) const = 0;
  virtual void toAlpha(CursorWithAlpha& out) const = 0;

  // The pixels, in the cursor's format, with the cursor's rect.
  ManagedPixelBuffer& image() { return image_; }
  const ManagedPixelBuffer& image() const { return image_; }
  const Rect& getRect() const { return image_.getRect(); }
  const PixelFormat& getPF() const { return image_.getPF(); }
  int width() const { return image_.width(); }
  int height() const { return image_.height(); }

  // Bytes of a mask or bitmap row, and of the whole mask.
  int maskStride() const { return (width() + 7) / 8; }
  int maskBytes() const { return image_.getRect().isEmpty() ? 0 : maskStride() * height(); }

 protected:
  // Crops the image to b (inside the rect), keeping format and colour map.
  void cropImage(const Rect& b);
  // Moves the hotspot into the image; false for an empty image.
  bool hotspotInside();

  ManagedPixelBuffer image_;
};

class CursorWithMask : public Cursor {
 public:
  // The image is cleared, the mask is not.
  CursorWithMask(const PixelFormat& pf, const ColourMap* cm, const Rect& rect);

  // New rect: the image moves and is resized (cleared when the size
  // changes); the mask keeps its bytes and grows only when it must.
  void setRect(const Rect& rect);
  // A one-pixel outline of `pixel` around the opaque pixels (4-neighbours).
  void addOutline(uint32_t pixel);

  uint8_t* mask() { return mask_.get(); }
  const uint8_t* mask() const { return mask_.get(); }
  bool isOpaque(int col, int row) const {
    return (mask_[size_t(row) * maskStride() + col / 8] >> (7 - col % 8)) & 1;
  }

  void draw(WritablePixelBuffer& target, const Point& pos) const override;
  std::unique_ptr<Cursor> clone() const override;
  bool equals(const Cursor& other) const override;
  std::unique_ptr<uint8_t[]> getBitmap(ColourEntry* colour0, ColourEntry* colour1) const override;
  void crop() override;
  void toMask(CursorWithMask& out) const override;
  void toAlpha(CursorWithAlpha& out) const override;

 private:
  std::unique_ptr<uint8_t[]> mask_;
  int maskCapacity_ = 0;
};

class CursorWithAlpha : public Cursor {
 public:
  static constexpr int kDefaultThreshold = 128;

  // The format in host byte order where it can be; no colour map; cleared.
  CursorWithAlpha(const PixelFormat& pf, const Rect& rect);

  // Alpha above this is opaque in the masked form.
  int alphaThreshold = kDefaultThreshold;

  void draw(WritablePixelBuffer& target, const Point& pos) const override;
  std::unique_ptr<Cursor> clone() const override;
  bool equals(const Cursor& other) const override;
  std::unique_ptr<uint8_t[]> getBitmap(ColourEntry* colour0, ColourEntry* colour1) const override;
  void crop() override;
  void toMask(CursorWithMask& out) const override;
  void toAlpha(CursorWithAlpha& out) const override;
};

// Built-in cursors in rgb111 without a colour map: a 5 x 5 dot (white ring,
// black centre, hotspot in the middle) and an invisible one-pixel cursor,
// reset to that on every call.
CursorWithMask& dotCursor();
CursorWithMask& emptyCursor();

}  // namespace rfb
