// The reversible byte filter of ZRLE2 tiles: an optional colour transform
// (red and blue less green) and one of the predictors none, left, up and
// gradient, whichever leaves the smallest sum of absolute byte values.
#pragma once

#include <cstdint>

#include "kqcore/libs/rfbenc/XrleTileInfo.h"

namespace rfb {

enum : uint8_t {
  kXrleFilterNone = 0,
  kXrleFilterLeft = 1,
  kXrleFilterUp = 2,
  kXrleFilterGradient = 3,
  kXrleFilterColour = 16,
};

// Filters the w x h tile at info.data (bytesPerPixel 1, 2 or 4) and leaves
// info.data at the bytes to send; returns the filter byte. Positions are the
// bytes of red, green, blue and a spare byte in a 4-byte pixel, -1 for none;
// the colour transform needs all four.
uint8_t XrleFilterTile(int w, int h, int bytesPerPixel, XrleTileInfo& info, int redPos,
                       int greenPos, int bluePos, int sparePos);

// The same, but the filter is chosen on a band of at most bandRows rows in
// the middle of the tile and then applied to all of it: nearly the same
// choice for a fraction of the search. A band that a filter makes less than
// an eighth cheaper leaves the tile unfiltered.
uint8_t XrleFilterTileSampled(int w, int h, int bytesPerPixel, XrleTileInfo& info, int redPos,
                              int greenPos, int bluePos, int sparePos, int bandRows);

// XrleFilterTileSampled in two halves, for a caller that loads the rest of
// the tile only when a filter pays. The band is `rows` rows from `first`;
// the choice reads no other row of info.data and returns the filter byte,
// which the apply then puts on the whole tile (a filter byte 0 changes
// nothing). Between the two the band must not change; the rest of the tile
// is loaded then.
void xrleFilterBand(int h, int bandRows, int* first, int* rows);
uint8_t XrleFilterChooseSampled(int w, int h, int bytesPerPixel, XrleTileInfo& info, int redPos,
                                int greenPos, int bluePos, int sparePos, int bandRows);
void XrleFilterApplySampled(int w, int h, int bytesPerPixel, XrleTileInfo& info, int redPos,
                            int greenPos, int bluePos, int bandRows, uint8_t filter);

// The same as XrleFilterTile through a chosen implementation; XrleFilterTile takes SSE2 when
// the processor has it. Both give the same bytes.
enum class XrleFilterPath { kPortable, kSse2 };
uint8_t XrleFilterTileWith(XrleFilterPath path, int w, int h, int bytesPerPixel, XrleTileInfo& info,
                           int redPos, int greenPos, int bluePos, int sparePos);
bool xrleFilterHasSse2();

}  // namespace rfb
