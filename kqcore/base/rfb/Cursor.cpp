/*
 * Implements both cursor kinds and the conversions between them. Drawing goes through the pixel
 * buffer: a masked cursor copies its opaque pixels, first converting itself when the target format
 * differs, while an alpha cursor is blended. Both crop the same way: the hotspot is moved into the
 * image, the visible box is found, and cropImage swaps in a smaller frame. For a masked cursor the
 * image and the mask must always change together, because the mask stride comes from the image
 * width. The built-in cursors are shared static objects that callers can modify.
 */
#include "kqcore/base/rfb/Cursor.h"

#include <algorithm>
#include <cstring>

#include "kqcore/base/rfb/Composite.h"

namespace rfb {

namespace {

// Reading pixels does not change a managed buffer; the pixel-buffer reading
// interface is simply not const.
ManagedPixelBuffer& readable(const ManagedPixelBuffer& pb) {
  return const_cast<ManagedPixelBuffer&>(pb);
}

size_t imageBytes(const ManagedPixelBuffer& pb) {
  return size_t(pb.sizeBytes());
}

// Column 10, for example, is in byte 1 at shift 7 - 2 = 5, which is the bit 0x20.
inline bool bitAt(const uint8_t* mask, int stride, int col, int row) {
  return (mask[size_t(row) * stride + col / 8] >> (7 - col % 8)) & 1;
}

// Bits are only ever added, so the mask has to be zeroed before a new shape is written.
inline void setBit(uint8_t* mask, int stride, int col, int row) {
  mask[size_t(row) * stride + col / 8] |= uint8_t(0x80 >> (col % 8));
}

// The bounding box of the visible pixels, grown from the empty box at the
// hotspot (the origin), so it always reaches the hotspot's corner.
template <class Visible>
Rect visibleBox(const Rect& rect, const Visible& visible) {
  // With no visible pixel the box stays empty at the origin. Visible columns 4 to 11 of an image
  // starting at 0 give x1 = 0 and x2 = 12, since the right and bottom edges are exclusive.
  int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  for (int j = 0; j < rect.height(); j++) {
    for (int i = 0; i < rect.width(); i++) {
      if (!visible(i, j)) continue;
      int x = rect.tl.x + i, y = rect.tl.y + j;
      x1 = std::min(x1, x);
      y1 = std::min(y1, y);
      x2 = std::max(x2, x + 1);
      y2 = std::max(y2, y + 1);
    }
  }
  return Rect(x1, y1, x2, y2);
}

}  // namespace

bool Cursor::hotspotInside() {
  int w = width(), h = height();
  if (w <= 0 || h <= 0) return false;
  // The hotspot is the origin, so its column in the image is -tl.x. A rect starting at x = 5 gives
  // -5, clamped to 0, and the image then moves to x = 0. A hotspot already inside leaves the
  // position as it is.
  int hx = std::clamp(-getRect().tl.x, 0, w - 1);
  int hy = std::clamp(-getRect().tl.y, 0, h - 1);
  image_.moveTo(Point(-hx, -hy));
  return true;
}

void Cursor::cropImage(const Rect& b) {
  ManagedPixelBuffer img(getPF(), b, image_.getColourMap());
  if (!b.isEmpty()) {
    int stride = 0;
    const uint8_t* p = image_.getPixelsRW(b, &stride);
    img.imageRect(b, p, stride);
  }
  // The pixels were copied out above while image_ still held its old frame. The new frame now
  // passes from the temporary buffer to image_, with its capacity read before the frame is given
  // up.
  int64_t capacity = img.capacity();
  uint8_t* frame = img.takeData();
  image_.adoptData(frame, capacity, b);
}

// ---- CursorWithMask ----

CursorWithMask::CursorWithMask(const PixelFormat& pf, const ColourMap* cm, const Rect& rect)
    : Cursor(pf, cm, rect) {
  if (image_.data()) std::memset(image_.data(), 0, imageBytes(image_));
  maskCapacity_ = maskBytes();
  // The trailing parentheses zero the mask, so a new cursor is fully transparent until bits are
  // set.
  mask_.reset(new uint8_t[size_t(maskCapacity_)]());
}

void CursorWithMask::setRect(const Rect& rect) {
  image_.moveTo(rect.tl);
  image_.resize(rect.br.subtract(rect.tl));
  int need = maskBytes();
  // Growing replaces the mask with a zeroed one and drops the old bits. If the old store is large
  // enough its bytes stay, but they are then read with the new stride, so callers must rewrite the
  // mask after a change of width.
  if (need > maskCapacity_) {
    mask_.reset(new uint8_t[size_t(need)]());
    maskCapacity_ = need;
  }
}

void CursorWithMask::draw(WritablePixelBuffer& target, const Point& pos) const {
  // With equal formats the stored pixel values can be copied as they are, without going through
  // colours.
  if (target.getPF() == getPF()) {
    target.maskRect(getRect().translate(pos), image_.data(), mask_.get());
    return;
  }
  // The temporary cursor has the target's format, so the nested draw takes the branch above and
  // the recursion ends after one step.
  CursorWithMask converted(target.getPF(), target.getColourMap(), Rect());
  toMask(converted);
  converted.draw(target, pos);
}

std::unique_ptr<Cursor> CursorWithMask::clone() const {
  auto c = std::make_unique<CursorWithMask>(getPF(), image_.getColourMap(), getRect());
  if (size_t n = imageBytes(image_)) std::memcpy(c->image_.data(), image_.data(), n);
  if (int n = maskBytes()) std::memcpy(c->mask_.get(), mask_.get(), size_t(n));
  return c;
}

bool CursorWithMask::equals(const Cursor& other) const {
  auto* o = dynamic_cast<const CursorWithMask*>(&other);
  if (!o || getRect() != o->getRect()) return false;
  int n = maskBytes();
  if (n && std::memcmp(mask_.get(), o->mask_.get(), size_t(n)) != 0) return false;
  // The masks are equal by now, so testing opacity on this cursor alone is enough. Pixels hidden
  // by the mask may differ.
  const Rect& r = getRect();
  for (int j = 0; j < height(); j++)
    for (int i = 0; i < width(); i++) {
      Point p(r.tl.x + i, r.tl.y + j);
      if (isOpaque(i, j) && image_.getPixel(p) != o->image_.getPixel(p)) return false;
    }
  return true;
}

std::unique_ptr<uint8_t[]> CursorWithMask::getBitmap(ColourEntry* colour0,
                                                     ColourEntry* colour1) const {
  int stride = maskStride();
  auto bitmap = std::make_unique<uint8_t[]>(size_t(maskBytes()));
  bool have0 = false, have1 = false;
  uint32_t c0 = 0, c1 = 0;
  const Rect& r = getRect();
  for (int j = 0; j < height(); j++) {
    for (int i = 0; i < width(); i++) {
      if (!isOpaque(i, j)) continue;
      uint32_t v = image_.getPixel(Point(r.tl.x + i, r.tl.y + j));
      // The first opaque value met becomes colour 0 and leaves its bits clear; the next different
      // value becomes colour 1. A third value ends the search with null, before either output
      // colour is written.
      if (!have0) {
        c0 = v;
        have0 = true;
        continue;
      }
      if (v == c0) continue;
      if (!have1) {
        c1 = v;
        have1 = true;
      } else if (v != c1) {
        return nullptr;
      }
      setBit(bitmap.get(), stride, i, j);
    }
  }
  // A colour that was never met keeps pixel value 0, so a fully transparent cursor yields an
  // all-zero bitmap and the colour of pixel 0 twice.
  PixelFormat::rgbFromPixel(getPF(), c0, colour0, image_.getColourMap());
  PixelFormat::rgbFromPixel(getPF(), c1, colour1, image_.getColourMap());
  return bitmap;
}

void CursorWithMask::crop() {
  if (!hotspotInside()) return;
  const Rect rect = getRect();
  // hotspotInside must have run first. With the origin inside the rect, the box grown from it
  // cannot leave the image, as cropImage requires.
  Rect b = visibleBox(rect, [this](int i, int j) { return isOpaque(i, j); });
  if (b == rect) return;
  int stride = maskStride();
  int newStride = (b.width() + 7) / 8;
  int newBytes = b.isEmpty() ? 0 : newStride * b.height();
  std::unique_ptr<uint8_t[]> mask(new uint8_t[size_t(newBytes)]());
  // Bits are moved one at a time because the crop may shift columns by a number that is not a
  // multiple of 8. This must come before cropImage, while the old mask, stride and rect still
  // belong together.
  for (int y = b.tl.y; y < b.br.y; y++)
    for (int x = b.tl.x; x < b.br.x; x++)
      if (bitAt(mask_.get(), stride, x - rect.tl.x, y - rect.tl.y))
        setBit(mask.get(), newStride, x - b.tl.x, y - b.tl.y);
  cropImage(b);
  mask_ = std::move(mask);
  maskCapacity_ = newBytes;
}

void CursorWithMask::toMask(CursorWithMask& out) const {
  const Rect& r = getRect();
  // Sizing comes first: it gives the image and the mask room for the two copies below.
  out.setRect(r);
  compositeRect(readable(image_), r.tl, out.image(), r, blendCopy);
  if (int n = maskBytes()) std::memcpy(out.mask(), mask_.get(), size_t(n));
}

void CursorWithMask::toAlpha(CursorWithAlpha& out) const {
  const Rect& r = getRect();
  // The whole image is converted into a temporary buffer first, since the masked copy below needs
  // pixels already in the output format.
  ManagedPixelBuffer converted(out.getPF(), r);
  compositeRect(readable(image_), r.tl, converted, r, blendCopy);
  ManagedPixelBuffer& img = out.image();
  img.moveTo(r.tl);
  img.resize(r.br.subtract(r.tl));
  // resize clears only when the size changes; transparent pixels must be 0.
  img.fillRect(r, 0);
  if (r.isEmpty()) return;
  int stride = 0;
  const uint8_t* p = converted.getPixelsRW(r, &stride);
  img.maskRect(r, p, mask_.get(), stride);
}

void CursorWithMask::addOutline(uint32_t pixel) {
  const Rect rect = getRect();
  CursorWithMask back(getPF(), image_.getColourMap(), rect);
  // The outline colour fills the background and the cursor is drawn over it, so each pixel newly
  // made opaque below already has the right colour.
  back.image_.fillRect(rect, pixel);
  draw(back.image_, Point(0, 0));
  int w = width(), h = height(), stride = maskStride();
  std::unique_ptr<uint8_t[]> mask(new uint8_t[size_t(maskBytes())]());
  // The new mask is built from the old one, never from itself, or the outline would spread along
  // the scan. The image does not grow, so an opaque pixel at the edge gets no outline beyond it.
  for (int j = 0; j < h; j++)
    for (int i = 0; i < w; i++) {
      bool on = isOpaque(i, j) || (i > 0 && isOpaque(i - 1, j)) ||
                (i + 1 < w && isOpaque(i + 1, j)) || (j > 0 && isOpaque(i, j - 1)) ||
                (j + 1 < h && isOpaque(i, j + 1));
      if (on) setBit(mask.get(), stride, i, j);
    }
  int64_t capacity = back.image_.capacity();
  uint8_t* frame = back.image_.takeData();
  image_.adoptData(frame, capacity, rect);
  mask_ = std::move(mask);
  maskCapacity_ = maskBytes();
}

// ---- CursorWithAlpha ----

namespace {
PixelFormat nativeFormat(PixelFormat pf) {
  pf.toNativeEndian();
  return pf;
}
}  // namespace

CursorWithAlpha::CursorWithAlpha(const PixelFormat& pf, const Rect& rect)
    : Cursor(nativeFormat(pf), nullptr, rect) {
  if (image_.data()) std::memset(image_.data(), 0, imageBytes(image_));
}

void CursorWithAlpha::draw(WritablePixelBuffer& target, const Point& pos) const {
  const Rect& r = getRect();
  // Colours are premultiplied, so blendOver adds them to the target scaled by the remaining alpha.
  compositeRect(readable(image_), r.tl, target, r.translate(pos), blendOver);
}

std::unique_ptr<Cursor> CursorWithAlpha::clone() const {
  auto c = std::make_unique<CursorWithAlpha>(getPF(), getRect());
  if (size_t n = imageBytes(image_)) std::memcpy(c->image_.data(), image_.data(), n);
  return c;
}

bool CursorWithAlpha::equals(const Cursor& other) const {
  auto* o = dynamic_cast<const CursorWithAlpha*>(&other);
  if (!o || getPF() != o->getPF() || getRect() != o->getRect()) return false;
  size_t n = imageBytes(image_);
  return n == 0 || std::memcmp(image_.data(), o->image_.data(), n) == 0;
}

std::unique_ptr<uint8_t[]> CursorWithAlpha::getBitmap(ColourEntry*, ColourEntry*) const {
  return nullptr;
}

void CursorWithAlpha::crop() {
  if (!hotspotInside()) return;
  const Rect rect = getRect();
  // Any alpha above 0 counts as visible here; alphaThreshold matters only in toMask.
  Rect b = visibleBox(rect, [&](int i, int j) {
    uint32_t rgba[4] = {0, 0, 0, 0};
    PixelFormat::rgbaFromPixel(getPF(), image_.getPixel(Point(rect.tl.x + i, rect.tl.y + j)), rgba,
                               nullptr);
    return rgba[3] != 0;
  });
  if (b == rect) return;
  cropImage(b);
}

void CursorWithAlpha::toMask(CursorWithMask& out) const {
  const Rect& r = getRect();
  out.setRect(r);
  // A mask cannot express partial alpha, so the full colour is restored: 0x81818181 becomes plain
  // white.
  compositeRect(readable(image_), r.tl, out.image(), r, blendUnpremultiply);
  int stride = maskStride();
  // setRect may have kept bits of an earlier shape, and the loop below only sets bits.
  if (int n = maskBytes()) std::memset(out.mask(), 0, size_t(n));
  for (int j = 0; j < height(); j++)
    for (int i = 0; i < width(); i++) {
      uint32_t rgba[4] = {0, 0, 0, 0};
      PixelFormat::rgbaFromPixel(getPF(), image_.getPixel(Point(r.tl.x + i, r.tl.y + j)), rgba,
                                 image_.getColourMap());
      // The comparison is strict: with the default of 128, alpha 128 is transparent and 129
      // opaque.
      if (int(rgba[3]) > alphaThreshold) setBit(out.mask(), stride, i, j);
    }
}

void CursorWithAlpha::toAlpha(CursorWithAlpha& out) const {
  const Rect& r = getRect();
  ManagedPixelBuffer& img = out.image();
  img.moveTo(r.tl);
  img.resize(r.br.subtract(r.tl));
  // Every pixel is overwritten, so no clearing is needed first.
  compositeRect(readable(image_), r.tl, img, r, blendCopy);
}

// ---- Built-in cursors ----

CursorWithMask& dotCursor() {
  static CursorWithMask dot(pixelFormatRgb111(), nullptr, Rect(-2, -2, 3, 3));
  // The initialiser of this static runs once, on the first call, so later calls do not redraw the
  // dot.
  [[maybe_unused]] static const bool drawn = [] {
    static const uint8_t rows[5][5] = {
        {7, 7, 7, 7, 7}, {7, 0, 0, 0, 7}, {7, 0, 0, 0, 7}, {7, 0, 0, 0, 7}, {7, 7, 7, 7, 7}};
    for (int y = 0; y < 5; y++) {
      for (int x = 0; x < 5; x++) dot.image().setPixel(Point(x - 2, y - 2), rows[y][x]);
      // The stride is one byte for five columns, so byte y is row y, and 0xf8 sets its five
      // leading bits. The black centre is opaque too.
      dot.mask()[y] = 0xf8;
    }
    return true;
  }();
  return dot;
}

CursorWithMask& emptyCursor() {
  static CursorWithMask empty(pixelFormatRgb111(), nullptr, Rect(0, 0, 1, 1));
  // The rect is restored first, because the pixel and mask writes rely on it covering (0, 0).
  empty.setRect(Rect(0, 0, 1, 1));
  empty.image().setPixel(Point(0, 0), 0);
  empty.mask()[0] = 0;
  return empty;
}

}  // namespace rfb
