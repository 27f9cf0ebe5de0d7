// RFB encoding numbers and the names the command line and the summary use.
#pragma once

#include <string>
#include <vector>

namespace refviewer {

namespace encoding {
constexpr int kRaw = 0;
constexpr int kCopyRect = 1;
constexpr int kRRE = 2;
constexpr int kHextile = 5;
constexpr int kZlib = 6;
constexpr int kTRLE = 15;
constexpr int kZRLE = 16;
constexpr int kJPEG = 21;
constexpr int kJRLE = 22;
constexpr int kZRLE2 = 24;
constexpr int kDesktopSize = -223;
constexpr int kLastRect = -224;
constexpr int kCursor = -239;
constexpr int kCursorWithAlphaOld = -311;
constexpr int kCursorWithAlpha = -314;
}  // namespace encoding

// "Raw", "Hextile", ...; "[encoding %d]" for a number without a name.
std::string encodingName(int number);
// The number of a name (any case) or of a decimal number; false otherwise.
bool encodingFromName(const std::string& name, int* number);
// A comma-separated list of names or numbers; false at the first bad item.
bool parseEncodingList(const std::string& text, std::vector<int>* out);

}  // namespace refviewer
