/*
 * Reads a list of sizes and makes each one a mode of the display's chosen output. addModes takes
 * the output from pickOutput, skips sizes it already lists and leaves the others to outputMode,
 * which reuses or creates a mode and attaches it. Lookups work on a fetched XRRScreenResources
 * snapshot, so it must be fetched again after a change. ErrorTrap turns X errors, which arrive
 * later than the requests that caused them, into text for the caller.
 */
#include "kqcore/libs/xagent/RandrModes.h"

#include <algorithm>
#include <cstring>

namespace xagent {

namespace {

// RandR requests fail asynchronously: a private handler takes the errors of
// the requests between XSync calls.
int randrErrorCode = 0;
// Keeps the first error, since later ones are often only its consequences.
int randrErrorHandler(Display*, XErrorEvent* e) {
  if (!randrErrorCode) randrErrorCode = e->error_code;
  return 0;
}

// The handler is set for the whole process and the code is one shared variable, so traps must not
// be nested.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* dpy) : dpy_(dpy) {
    // Errors of earlier requests are delivered to the previous handler first and are not blamed on
    // ours.
    XSync(dpy_, False);
    randrErrorCode = 0;
    old_ = XSetErrorHandler(randrErrorHandler);
  }
  // Does not sync: call check after the last request, or its error reaches the old handler.
  ~ErrorTrap() { XSetErrorHandler(old_); }
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

  // The error of the requests since the last check, as text; empty for none.
  std::string check() {
    XSync(dpy_, False);
    int code = randrErrorCode;
    randrErrorCode = 0;
    if (!code) return {};
    char text[128] = "";
    XGetErrorText(dpy_, code, text, sizeof text);
    return text[0] ? text : "X error " + std::to_string(code);
  }

 private:
  Display* dpy_;
  XErrorHandler old_;
};

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

// Decimal digits only, 1..kMaxModeSide.
bool parseSide(const char* begin, const char* end, int* out) {
  // Nine digits at most keep v within an int, so the range test below sees the true value.
  if (begin == end || end - begin > 9) return false;
  int v = 0;
  for (const char* p = begin; p != end; p++) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + (*p - '0');
  }
  if (v < 1 || v > kMaxModeSide) return false;
  *out = v;
  return true;
}

std::string sizeText(const ModeSize& s) {
  return std::to_string(s.width) + "x" + std::to_string(s.height);
}

std::string agentModeName(const ModeSize& s) {
  return sizeText(s) + "_agent";
}

RRMode listedMode(Display* dpy, XRRScreenResources* res, RROutput output, const ModeSize& s) {
  XRROutputInfo* info = XRRGetOutputInfo(dpy, res, output);
  if (!info) return None;
  RRMode found = None;
  // The output lists only mode ids; the sizes are in the screen resources. The first match in the
  // output's own order wins.
  for (int i = 0; i < info->nmode && found == None; i++)
    for (int m = 0; m < res->nmode; m++)
      if (res->modes[m].id == info->modes[i] && int(res->modes[m].width) == s.width &&
          int(res->modes[m].height) == s.height) {
        found = res->modes[m].id;
        break;
      }
  XRRFreeOutputInfo(info);
  return found;
}

// A mode the X server has under the agent's name for that size (made by an
// earlier run, perhaps on another output).
RRMode namedMode(XRRScreenResources* res, const ModeSize& s) {
  std::string name = agentModeName(s);
  for (int m = 0; m < res->nmode; m++) {
    const XRRModeInfo& mi = res->modes[m];
    // The name is compared by its length, and the size too, because any client can create a mode
    // of that name.
    if (mi.nameLength == name.size() && !std::memcmp(mi.name, name.data(), name.size()) &&
        int(mi.width) == s.width && int(mi.height) == s.height)
      return mi.id;
  }
  return None;
}

}  // namespace

std::vector<ModeSize> parseModeList(const char* text, std::vector<std::string>* bad) {
  std::vector<ModeSize> sizes;
  if (!text) return sizes;
  const char* end = text + std::strlen(text);
  const char* p = text;
  while (p != end && isBlank(*p)) p++;
  if (p == end) return sizes;
  for (const char* entry = text;;) {
    const char* comma = std::find(entry, end, ',');
    const char* b = entry;
    const char* e = comma;
    while (b != e && isBlank(*b)) b++;
    while (e != b && isBlank(e[-1])) e--;
    // Splits at the first x, so in 5x7x9 the second side is 7x9, which parseSide rejects.
    const char* x = std::find(b, e, 'x');
    ModeSize s;
    if (x != e && parseSide(b, x, &s.width) && parseSide(x + 1, e, &s.height)) {
      if (std::find(sizes.begin(), sizes.end(), s) == sizes.end()) sizes.push_back(s);
    } else if (bad) {
      bad->emplace_back(entry, comma);
    }
    // Tested after the entry is handled, so a trailing comma yields one more, empty entry, which
    // is bad.
    if (comma == end) break;
    entry = comma + 1;
  }
  return sizes;
}

RandrOutput pickOutput(Display* dpy, Window root, XRRScreenResources* res) {
  RandrOutput found;
  RROutput primary = XRRGetOutputPrimary(dpy, root);
  for (int i = 0; i < res->noutput; i++) {
    XRROutputInfo* info = XRRGetOutputInfo(dpy, res, res->outputs[i]);
    if (!info) continue;
    bool usable = info->connection == RR_Connected && info->crtc != None;
    // The first usable output is kept unless the primary comes later and replaces it.
    if (usable && (found.id == None || res->outputs[i] == primary)) {
      found.id = res->outputs[i];
      found.crtc = info->crtc;
    }
    XRRFreeOutputInfo(info);
  }
  return found;
}

RRMode outputMode(Display* dpy, Window root, XRRScreenResources* res, RROutput output,
                  const ModeSize& size, std::string* why) {
  RRMode mode = listedMode(dpy, res, output, size);
  if (mode != None) return mode;
  ErrorTrap trap(dpy);
  mode = namedMode(res, size);
  bool made = mode == None;
  if (made) {
    std::string name = agentModeName(size);
    XRRModeInfo* info = XRRAllocModeInfo(name.c_str(), int(name.size()));
    // 60 Hz with simple blanking intervals.
    info->width = unsigned(size.width);
    info->height = unsigned(size.height);
    info->hSyncStart = unsigned(size.width + 48);
    info->hSyncEnd = unsigned(size.width + 80);
    info->hTotal = unsigned(size.width + 160);
    info->vSyncStart = unsigned(size.height + 3);
    info->vSyncEnd = unsigned(size.height + 8);
    info->vTotal = unsigned(size.height + 30);
    // For 1024x768 the totals are 1184 and 798, so the clock is 1184 * 798 * 60 = 56689920 Hz. The
    // cast widens the product where long has 64 bits.
    info->dotClock = static_cast<unsigned long>(info->hTotal) * info->vTotal * 60;
    mode = XRRCreateMode(dpy, root, info);
    XRRFreeModeInfo(info);
    std::string error = trap.check();
    if (mode == None || !error.empty()) {
      *why = error.empty() ? "the mode was not created" : error;
      return None;
    }
  }
  // This request has no reply; a refusal shows only in the check after it.
  XRRAddOutputMode(dpy, output, mode);
  std::string error = trap.check();
  if (!error.empty()) {
    // No output has it: it would only clutter the server's list.
    if (made) XRRDestroyMode(dpy, mode);
    // Takes up any error of the removal, so that it does not reach the old handler; the caller
    // gets the first one.
    trap.check();
    *why = error;
    return None;
  }
  return mode;
}

int addModes(Display* dpy, Window root, const std::vector<ModeSize>& sizes,
             std::vector<std::string>* refused) {
  if (sizes.empty()) return 0;
  int added = 0;
  XRRScreenResources* res = XRRGetScreenResources(dpy, root);
  RandrOutput out = res ? pickOutput(dpy, root, res) : RandrOutput();
  for (const ModeSize& s : sizes) {
    if (out.id == None) {
      if (refused) refused->push_back(sizeText(s) + ": no output can take the mode");
      continue;
    }
    // Sizes already listed are not counted, so a second run with the same list returns 0.
    if (listedMode(dpy, res, out.id, s) != None) continue;
    std::string why;
    if (outputMode(dpy, root, res, out.id, s, &why) == None) {
      if (refused) refused->push_back(sizeText(s) + ": " + why);
      continue;
    }
    added++;
    // The new mode is in the resources only once they are fetched again.
    XRRFreeScreenResources(res);
    // If this fetch fails, the output is cleared and the remaining sizes are reported as refused
    // without touching the null res.
    res = XRRGetScreenResources(dpy, root);
    if (!res) out = RandrOutput();
  }
  if (res) XRRFreeScreenResources(res);
  return added;
}

}  // namespace xagent
