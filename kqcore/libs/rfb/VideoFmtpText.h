// The texts of the RFB video format parameters: pixel formats, encoding
// lists and the framebuffer size.
#pragma once

#include <cstdint>
#include <vector>

#include "kqcore/base/rfb/PixelFormat.h"

namespace rfb {

// "depth/bpp,be|le" then ",pal" or the six channel numbers (max, shift of
// red, green and blue), and alpha max and shift when there is alpha.
void pixelFormatText(const PixelFormat& pf, char (&buf)[128]);
// The inverse of pixelFormatText; false for any other text.
bool parsePixelFormatText(const char* text, PixelFormat& pf);

// The numbers in decimal, joined by ",".
void encodingListNumbers(const std::vector<int32_t>& encodings, char* buf, int size);
// Empty text: an empty list. False when any token is not a whole s32.
bool parseEncodingList(const char* text, std::vector<int32_t>& encodings);

// Exactly "width,height", each 0 to 2147483647.
bool parseSizeText(const char* text, int32_t& width, int32_t& height);

}  // namespace rfb
