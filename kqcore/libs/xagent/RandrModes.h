// RandR 1.2 modes of the X display: the output whose size the agent changes,
// a mode of a given size on it (reused, or made and added), and the list of
// geometries the agent parameter `RandR` asks to make available.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <string>
#include <vector>

namespace xagent {

struct ModeSize {
  int width = 0;
  int height = 0;
  bool operator==(const ModeSize&) const = default;
};

// The largest side a mode may have (the RFB size limit).
constexpr int kMaxModeSide = 32767;

// "WxH" entries separated by commas, blanks allowed around an entry, each
// side 1..kMaxModeSide in decimal digits. Bad entries are left out, each
// added to *bad as written; repeated sizes count once.
std::vector<ModeSize> parseModeList(const char* text, std::vector<std::string>* bad);

struct RandrOutput {
  RROutput id = None;
  RRCrtc crtc = None;
};

// The primary output when it is connected and driven by a CRTC, else the
// first such output; id None when there is none.
RandrOutput pickOutput(Display* dpy, Window root, XRRScreenResources* res);

// A mode of that size on the output: one it lists, else one of the agent's
// name that the X server has, else a new 60 Hz mode, added to the output.
// None with the X server's refusal in *why; res may be stale afterwards.
RRMode outputMode(Display* dpy, Window root, XRRScreenResources* res, RROutput output,
                  const ModeSize& size, std::string* why);

// Makes each size a mode of pickOutput's output. Sizes it lists already are
// skipped; each size the X server refuses is left out and described in
// *refused ("WxH: why"). The number of modes added.
int addModes(Display* dpy, Window root, const std::vector<ModeSize>& sizes,
             std::vector<std::string>* refused);

}  // namespace xagent
