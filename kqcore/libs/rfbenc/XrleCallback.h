// What the Xrle tile coder reports to its encoder as it walks a rectangle;
// ZRLE uses it to measure and cut its output, the others leave it empty.
#pragma once

namespace rfb {

class XrleCallback {
 public:
  virtual ~XrleCallback() = default;
  virtual void tileRowStart() {}
  virtual void tileStart() {}
  // False skips writing the tile just analysed.
  virtual bool wantTile() { return true; }
  virtual void tileEnd() {}
  virtual void tileRowEnd() {}
};

}  // namespace rfb
