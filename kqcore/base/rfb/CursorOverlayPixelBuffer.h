// A read-only view of a source buffer with the cursor drawn on top, used
// while an update that carries the cursor in its pixels is written.
#pragma once

#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/rfb/Cursor.h"
#include "kqcore/base/rfb/PixelBuffer.h"

namespace rfb {

class CursorOverlayPixelBuffer : public PixelBuffer {
 public:
  // Takes the source's format, rect and colour map. Neither the source nor
  // the scratch store (shared with the owner, grown as needed) is owned.
  CursorOverlayPixelBuffer(PixelBuffer* source, plat::MBuf<unsigned char>* scratch);

  // The cursor (not owned, may be null), where its hotspot lies in the
  // source's coordinates, and the area of the source its image covers.
  void setCursor(const Cursor* cursor, const Point& pos, const Rect& cursorRect);
  // Follows a source whose format, rect or colour map changed.
  void setSource(PixelBuffer* source);

  void getImage(void* out, const Rect& r, int outStride = 0) override;
  // Reads that overlap the cursor come from the scratch store and stay
  // valid until its next use; others are the source's own pointer.
  const uint8_t* getPixels(const Rect& r, int* stride) override;

 private:
  bool coversCursor(const Rect& r) const { return cursor_ && r.overlaps(cursorRect_); }

  const Cursor* cursor_ = nullptr;
  Point cursorPos_;
  Rect cursorRect_;
  plat::MBuf<unsigned char>* scratch_;
  PixelBuffer* source_;
};

}  // namespace rfb
