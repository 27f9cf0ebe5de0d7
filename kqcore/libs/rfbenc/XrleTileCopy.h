// The rows of a tile copied out of the frame into one contiguous block: the
// bulk of ZRLE2's work on flat content, where the tile goes out as it is.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rfb {

enum class XrleCopyPath { kPortable, kSse2, kAvx2 };

// Copies rows rows of rowBytes bytes, srcStride bytes apart in src, to dst
// one after the other, through the fastest path the processor has.
void xrleCopyTile(uint8_t* dst, const uint8_t* src, size_t srcStride, int rowBytes, int rows);
// The same through a chosen path; every path gives the same bytes.
void xrleCopyTileWith(XrleCopyPath path, uint8_t* dst, const uint8_t* src, size_t srcStride,
                      int rowBytes, int rows);
bool xrleCopyHas(XrleCopyPath path);

}  // namespace rfb
