// Pixel buffers: a rectangle of pixels in one PixelFormat. Readers get a
// pointer to a rectangle's pixels and the row stride (in pixels); writers
// get a writable pointer the same way. Buffers never own their colour map.
#pragma once

#include <cstdint>

#include "kqcore/base/rfb/ColourMap.h"
#include "kqcore/base/rfb/PixelFormat.h"
#include "kqcore/base/rfb/Rect.h"

namespace rfb {

class Region;

// Root of everything that hands out pixels.
class ImageGetter {
 public:
  virtual ~ImageGetter() = default;
  // Copies the pixels of r into `out`; outStride in pixels, 0 = r's width.
  virtual void getImage(void* out, const Rect& r, int outStride = 0) = 0;
};

class PixelBuffer : public ImageGetter {
 public:
  PixelBuffer(const PixelFormat& pf, const Rect& rect, const ColourMap* cm)
      : format_(pf), rect_(rect), colourMap_(cm) {}
  PixelBuffer(const PixelBuffer&) = delete;
  PixelBuffer& operator=(const PixelBuffer&) = delete;
  ~PixelBuffer() override = default;

  // Default: getPixels, then the rows are copied.
  void getImage(void* out, const Rect& r, int outStride = 0) override;
  virtual const ColourMap* getColourMap() const { return colourMap_; }
  // Read-only pointer to r's top-left pixel; *stride (may be null) gets the
  // row stride in pixels.
  virtual const uint8_t* getPixels(const Rect& r, int* stride) = 0;
  // Told of a region whose pixels are about to be read.
  virtual void prepareRegion(const Region& region);

  // prepareRegion with the whole rect.
  void prepareAll();

  const PixelFormat& getPF() const { return format_; }
  const Rect& getRect() const { return rect_; }
  int width() const { return rect_.width(); }
  int height() const { return rect_.height(); }
  int bytesPerPixel() const { return format_.bpp / 8; }

 protected:
  PixelFormat format_;
  Rect rect_;
  const ColourMap* colourMap_;
};

// The rectangle operations below clip to the buffer's rect first and do
// nothing when nothing is left. Pixel values are in the stored form (byte
// order included) and written in 1 to 4 bytes, 3-byte pixels low byte first;
// other pixel sizes write nothing.
class WritablePixelBuffer : public PixelBuffer {
 public:
  using PixelBuffer::PixelBuffer;

  // Writable pointer to r's top-left pixel; r must lie inside the rect.
  virtual uint8_t* getPixelsRW(const Rect& r, int* stride) = 0;

  void fillRect(const Rect& r, uint32_t pixel);
  // `pixels` laid out for the whole of r; stride 0 = r's width.
  void imageRect(const Rect& r, const void* pixels, int stride = 0);
  // Each destination pixel takes the pixel at its position minus delta.
  void copyRect(const Rect& dest, const Point& delta);
  // copyRect for every box, in an order that never reads moved pixels.
  void copyRegion(const Region& dest, const Point& delta);
  // Copies where the mask bit is set. The mask has one row per row of r,
  // bit 7 of a byte first; maskStride in bytes, 0 = (r's width + 7) / 8;
  // maskX is a bit offset added to every row.
  void maskRect(const Rect& r, const void* pixels, const void* mask, int pixelStride = 0,
                int maskStride = 0, int maskX = 0);
  void maskFillRect(const Rect& r, uint32_t pixel, const void* mask, int maskStride = 0,
                    int maskX = 0);

  // Drawing primitives.
  void drawRectOutline(const Rect& r, uint32_t pixel, int thickness);
  // Bresenham from a; b itself is not plotted.
  void drawLine(const Point& a, const Point& b, uint32_t pixel);
  void drawRoundedRect(const Rect& r, int radius, uint32_t pixel);
  void xorRect(const Rect& r, uint32_t value);
  // Rows from the top colour to the bottom colour.
  void fillGradient(const Rect& r, const ColourEntry& top, const ColourEntry& bottom);
  // Blends a premultiplied RGBA colour into r with one coverage byte (0-255)
  // per pixel; maskStride in bytes, 0 = r's width. 8 to 32 bpp only.
  void fillColourByCoverage(const Rect& r, const uint32_t rgba[4], const uint8_t* mask,
                            int maskStride = 0);

 private:
  void plot(int x, int y, uint32_t pixel);
};

// A buffer over pixels lying contiguously, row after row; the memory is not
// owned.
class FullFramePixelBuffer : public WritablePixelBuffer {
 public:
  // stride 0 = the rect's width.
  FullFramePixelBuffer(const PixelFormat& pf, const Rect& rect, const ColourMap* cm, uint8_t* data,
                       int stride);
  // A window onto part of another buffer, in coordinates relative to r's
  // top-left: the window's (x, y) is the buffer's (x + r.tl.x, y + r.tl.y).
  FullFramePixelBuffer(WritablePixelBuffer& pb, const Rect& r);

  const uint8_t* getPixels(const Rect& r, int* stride) override { return getPixelsRW(r, stride); }
  uint8_t* getPixelsRW(const Rect& r, int* stride) override;

  // No bounds test; 0 for pixel sizes other than 8, 16, 24 and 32.
  uint32_t getPixel(const Point& p) const;
  void setPixel(const Point& p, uint32_t value);
  // maskFillRect with the buffer's own pixel access (the text renderer's
  // glyph drawing).
  void fillMasked(const Rect& r, uint32_t pixel, const void* mask, int maskStride = 0,
                  int maskX = 0) {
    maskFillRect(r, pixel, mask, maskStride, maskX);
  }

  uint8_t* data() const { return data_; }
  int getStride() const { return stride_; }

 protected:
  FullFramePixelBuffer(const PixelFormat& pf, const Rect& rect, const ColourMap* cm)
      : WritablePixelBuffer(pf, rect, cm) {}
  uint8_t* pixelAddress(const Point& p) const {
    return data_ +
           size_t(format_.bpp / 8) * (int64_t(p.y - rect_.tl.y) * stride_ + (p.x - rect_.tl.x));
  }

  uint8_t* data_ = nullptr;
  int stride_ = 0;
};

// A full-frame buffer whose format, size and colour map can change.
class ConfigurablePixelBuffer : public FullFramePixelBuffer {
 public:
  using FullFramePixelBuffer::FullFramePixelBuffer;
  virtual void setPF(const PixelFormat& pf) = 0;
  // New width and height; the top-left stays.
  virtual void resize(const Point& size) = 0;
  virtual void setColourMap(const ColourMap* cm) = 0;
};

}  // namespace rfb
