// The reference viewer's form of a server pixel format, for the tests and
// fuzz targets that decode encoder output in the viewer.
#pragma once

#include "kqcore/base/rfb/PixelFormat.h"
#include "tools/refviewer/PixelFormat.h"

namespace rfb {

inline refviewer::PixelFormat viewerFormat(const PixelFormat& pf) {
  refviewer::PixelFormat v;
  v.bpp = pf.bpp;
  v.depth = pf.depth;
  v.bigEndian = pf.bigEndian;
  v.trueColour = pf.trueColour;
  v.redMax = pf.redMax;
  v.greenMax = pf.greenMax;
  v.blueMax = pf.blueMax;
  v.redShift = pf.redShift;
  v.greenShift = pf.greenShift;
  v.blueShift = pf.blueShift;
  return v;
}

}  // namespace rfb
