/*
 * Converts pixel formats and encoding lists to comma-separated text and back, and reads a width
 * and height pair. The parsers split the text at its commas and accept a number only if it fills
 * its token. The pixel format and size parsers write their results only on success, while the
 * encoding list is cleared first and stays empty on failure. Only syntax and number ranges are
 * checked here, so a format with overlapping colours still parses.
 */
#include "kqcore/libs/rfb/VideoFmtpText.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "kqcore/base/plat/NumParse.h"

namespace rfb {

namespace {

// Yields one token more than there are commas, so empty text gives one empty token.
std::vector<std::string> splitCommas(const char* text) {
  std::vector<std::string> tokens;
  const char* p = text;
  for (;;) {
    const char* comma = std::strchr(p, ',');
    if (!comma) {
      tokens.emplace_back(p);
      return tokens;
    }
    tokens.emplace_back(p, size_t(comma - p));
    p = comma + 1;
  }
}

// A whole unsigned decimal token below `limit`.
bool wholeUInt(const std::string& token, unsigned limit, unsigned& out) {
  const char* cursor = token.c_str();
  // The cursor must reach the end of the token, so "24x" is refused.
  if (!plat::strToUInt(out, &cursor) || *cursor != '\0') return false;
  return out < limit;
}

}  // namespace

// Gives, for example, "24/32,le,255,16,255,8,255,0"; the alpha pair appears only when its maximum
// is not 0.
void pixelFormatText(const PixelFormat& pf, char (&buf)[128]) {
  std::string t =
      std::to_string(pf.depth) + "/" + std::to_string(pf.bpp) + (pf.bigEndian ? ",be" : ",le");
  auto pair = [&t](int max, int shift) {
    t += "," + std::to_string(max) + "," + std::to_string(shift);
  };
  if (!pf.trueColour) {
    t += ",pal";
  } else {
    pair(pf.redMax, pf.redShift);
    pair(pf.greenMax, pf.greenShift);
    pair(pf.blueMax, pf.blueShift);
    if (pf.alphaMax != 0) pair(pf.alphaMax, pf.alphaShift);
  }
  std::snprintf(buf, sizeof(buf), "%s", t.c_str());
}

bool parsePixelFormatText(const char* text, PixelFormat& out) {
  if (!text) return false;
  PixelFormat pf(8, 8, false, false, 0, 0, 0, 0, 0, 0, 0, 0);
  std::vector<std::string> tokens = splitCommas(text);
  if (tokens.size() < 2) return false;
  size_t slash = tokens[0].find('/');
  if (slash == std::string::npos) return false;
  unsigned depth = 0, bpp = 0;
  if (!wholeUInt(tokens[0].substr(0, slash), 256, depth) ||
      !wholeUInt(tokens[0].substr(slash + 1), 256, bpp))
    return false;
  pf.depth = uint8_t(depth);
  pf.bpp = uint8_t(bpp);
  if (tokens[1] == "be")
    pf.bigEndian = 1;
  else if (tokens[1] != "le")
    return false;
  if (tokens.size() == 3 && tokens[2] == "pal") {
    out = pf;
    return true;
  }
  if (tokens.size() != 8 && tokens.size() != 10) return false;
  // Alpha stays 0 when the text has just the three colour pairs.
  unsigned v[8] = {};
  for (size_t i = 2; i < tokens.size(); i++) {
    // Maxima and shifts alternate.
    unsigned limit = i % 2 == 0 ? 65536 : 256;
    if (!wholeUInt(tokens[i], limit, v[i - 2])) return false;
  }
  pf.trueColour = 1;
  pf.redMax = uint16_t(v[0]);
  pf.redShift = uint8_t(v[1]);
  pf.greenMax = uint16_t(v[2]);
  pf.greenShift = uint8_t(v[3]);
  pf.blueMax = uint16_t(v[4]);
  pf.blueShift = uint8_t(v[5]);
  pf.alphaMax = uint16_t(v[6]);
  pf.alphaShift = uint8_t(v[7]);
  out = pf;
  return true;
}

void encodingListNumbers(const std::vector<int32_t>& encodings, char* buf, int size) {
  if (size <= 0) return;
  buf[0] = '\0';
  int n = 0;
  // snprintf returns the length it needed, so n may pass size, which ends the loop. The buffer
  // stays terminated, with the text cut short.
  for (size_t i = 0; i < encodings.size() && n < size; i++)
    n += std::snprintf(buf + n, size_t(size - n), i ? ",%d" : "%d", int(encodings[i]));
}

bool parseEncodingList(const char* text, std::vector<int32_t>& encodings) {
  encodings.clear();
  // Empty text is a valid empty list, whereas null is an error.
  if (!text || !*text) return text != nullptr;
  for (const std::string& token : splitCommas(text)) {
    const char* cursor = token.c_str();
    int v = 0;
    if (!plat::strToInt(v, &cursor) || *cursor != '\0') {
      encodings.clear();
      return false;
    }
    encodings.push_back(v);
  }
  return true;
}

bool parseSizeText(const char* text, int32_t& width, int32_t& height) {
  if (!text) return false;
  std::vector<std::string> tokens = splitCommas(text);
  unsigned w = 0, h = 0;
  // The limit is 2^31, so both values fit the signed results.
  if (tokens.size() != 2 || !wholeUInt(tokens[0], 2147483648u, w) ||
      !wholeUInt(tokens[1], 2147483648u, h))
    return false;
  width = int32_t(w);
  height = int32_t(h);
  return true;
}

}  // namespace rfb
