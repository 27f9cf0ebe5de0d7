// Tables that convert pixels of one PixelFormat into another, their
// builders, and the translators that apply them to whole rectangles.
//
// A table is one array from new uint8_t[]; entries are 1, 2 or 4 bytes for
// output of 8, 16 or 24/32 bits per pixel. Kinds:
// - lookup: 2^bpp entries for 8 or 16 bpp input, indexed by the stored value;
// - channel tables: runs for red (redMax + 1 entries), green and blue
//   (input maxima), summed per pixel; for true-colour output each entry is
//   the channel's bits in place, for palette output its share of an index
//   into an orthogonal colour map;
// - palette channel tables through a colour cube: the cube's size in further
//   entries after the blue run map a cube index to the target map's index.
#pragma once

#include <cstdint>

#include "kqcore/base/rfb/ColourMap.h"
#include "kqcore/base/rfb/PixelFormat.h"

namespace rfb {

// Each builder frees *table and installs the new table.
using BuildLookupTableFn = void (*)(uint8_t** table, const PixelFormat& inPF, const ColourMap* inCM,
                                    const PixelFormat& outPF, const ColourMap* outCM,
                                    const PixelFormat* limitPF);
using BuildChannelTablesFn = void (*)(uint8_t** table, const PixelFormat& inPF,
                                      const PixelFormat& outPF, const PixelFormat* limitPF);
using BuildPaletteChannelTablesFn = void (*)(uint8_t** table, const PixelFormat& inPF,
                                             const PixelFormat& outPF, const ColourMap* targetCM,
                                             const ColourMap* cube, const PixelFormat* limitPF);
// Strides in pixels. Nothing happens for a width or height below 1.
using TranslateFn = void (*)(const uint8_t* table, const PixelFormat& inPF, const void* in,
                             int inStride, const PixelFormat& outPF, void* out, int outStride,
                             int width, int height);

// Indexed by output bytes per pixel - 1.
extern const BuildLookupTableFn buildLookupTable[4];
extern const BuildChannelTablesFn buildChannelTables[4];
extern const BuildPaletteChannelTablesFn buildPaletteChannelTables[4];
// [input 8, 16][output bytes per pixel - 1]
extern const TranslateFn translateByLookup[2][4];
// [input 16, 24, 32][output bytes per pixel - 1]
extern const TranslateFn translateByChannels[3][4];
extern const TranslateFn translateByChannelsToPalette[3][4];

// The instruction sets of the common-pair loops: kBest is the widest this
// CPU runs; the others are there to be compared with each other. kSsse3
// serves only the byte reorderings.
enum class ByteChannelIsa { kBest, kPortable, kSse2, kAvx2, kSsse3 };

// A loop for a common pair: a 32 bpp source with 8-bit red, green and blue
// at byte positions, to an 8, 16 or 32 bpp true-colour target of 1- to 8-bit
// channels. It gives exactly what translateByChannels gives with the tables
// of buildChannelTables and reads no table; null for any other pair, and for
// an instruction set this CPU or build lacks.
TranslateFn byteChannelTranslator(const PixelFormat& inPF, const PixelFormat& outPF,
                                  const PixelFormat* limitPF,
                                  ByteChannelIsa isa = ByteChannelIsa::kBest);

// Byte reorderings that need no table (same arguments; the table is unused),
// each through the widest loop this CPU runs.
void reorder32to24(const uint8_t* table, const PixelFormat& inPF, const void* in, int inStride,
                   const PixelFormat& outPF, void* out, int outStride, int width, int height);
void reorder24to32(const uint8_t* table, const PixelFormat& inPF, const void* in, int inStride,
                   const PixelFormat& outPF, void* out, int outStride, int width, int height);
void swapOuterBytes32(const uint8_t* table, const PixelFormat& inPF, const void* in, int inStride,
                      const PixelFormat& outPF, void* out, int outStride, int width, int height);
// The loop of one of the reorderings above for an instruction set: kPortable
// the plain loop the others must match, kSsse3 and kAvx2 byte shuffles; null
// for another function or set, and for a set this CPU or build lacks.
TranslateFn byteReorderLoop(TranslateFn reorder, ByteChannelIsa isa);

}  // namespace rfb
