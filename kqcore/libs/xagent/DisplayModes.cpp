#include "kqcore/libs/xagent/DisplayModes.h"

#include <X11/extensions/Xrandr.h>

#include <string>

namespace xagent {

namespace {

struct Output {
  RROutput id = None;
  RRCrtc crtc = None;
};

// The output whose mode is changed: the primary one when it is connected and
// driven, else the first such output.
Output pickOutput(Display* dpy, Window root, XRRScreenResources* res) {
  Output found;
  RROutput primary = XRRGetOutputPrimary(dpy, root);
  for (int i = 0; i < res->noutput; i++) {
    XRROutputInfo* info = XRRGetOutputInfo(dpy, res, res->outputs[i]);
    if (!info) continue;
    bool usable = info->connection == RR_Connected && info->crtc != None;
    if (usable && (found.id == None || res->outputs[i] == primary)) {
      found.id = res->outputs[i];
      found.crtc = info->crtc;
    }
    XRRFreeOutputInfo(info);
  }
  return found;
}

// A mode of that size the output already lists, else None.
RRMode listedMode(Display* dpy, XRRScreenResources* res, RROutput output, int w, int h) {
  XRROutputInfo* info = XRRGetOutputInfo(dpy, res, output);
  if (!info) return None;
  RRMode found = None;
  for (int i = 0; i < info->nmode && found == None; i++)
    for (int m = 0; m < res->nmode; m++)
      if (res->modes[m].id == info->modes[i] && int(res->modes[m].width) == w &&
          int(res->modes[m].height) == h) {
        found = res->modes[m].id;
        break;
      }
  XRRFreeOutputInfo(info);
  return found;
}

// A new 60 Hz mode with simple blanking intervals.
RRMode makeMode(Display* dpy, Window root, RROutput output, int w, int h) {
  std::string name = std::to_string(w) + "x" + std::to_string(h) + "_agent";
  XRRModeInfo* mode = XRRAllocModeInfo(name.c_str(), int(name.size()));
  mode->width = unsigned(w);
  mode->height = unsigned(h);
  mode->hSyncStart = unsigned(w + 48);
  mode->hSyncEnd = unsigned(w + 80);
  mode->hTotal = unsigned(w + 160);
  mode->vSyncStart = unsigned(h + 3);
  mode->vSyncEnd = unsigned(h + 8);
  mode->vTotal = unsigned(h + 30);
  mode->dotClock = static_cast<unsigned long>(mode->hTotal) * mode->vTotal * 60;
  RRMode id = XRRCreateMode(dpy, root, mode);
  XRRFreeModeInfo(mode);
  if (id != None) XRRAddOutputMode(dpy, output, id);
  return id;
}

}  // namespace

bool displayModesAvailable(Display* dpy, Window root) {
  int event, error, major = 0, minor = 0;
  if (!XRRQueryExtension(dpy, &event, &error) || !XRRQueryVersion(dpy, &major, &minor) ||
      (major == 1 && minor < 2) || major < 1)
    return false;
  int minW, minH, maxW, maxH;
  if (!XRRGetScreenSizeRange(dpy, root, &minW, &minH, &maxW, &maxH)) return false;
  if (minW == maxW && minH == maxH) return false;
  XRRScreenResources* res = XRRGetScreenResources(dpy, root);
  if (!res) return false;
  bool ok = pickOutput(dpy, root, res).id != None;
  XRRFreeScreenResources(res);
  return ok;
}

bool setDisplayMode(Display* dpy, Window root, int w, int h, std::string* why) {
  int minW, minH, maxW, maxH;
  if (!XRRGetScreenSizeRange(dpy, root, &minW, &minH, &maxW, &maxH)) {
    *why = "no screen size range";
    return false;
  }
  if (w < minW || w > maxW || h < minH || h > maxH) {
    *why = "outside " + std::to_string(minW) + "x" + std::to_string(minH) + " to " +
           std::to_string(maxW) + "x" + std::to_string(maxH);
    return false;
  }
  XRRScreenResources* res = XRRGetScreenResources(dpy, root);
  if (!res) {
    *why = "no screen resources";
    return false;
  }
  Output out = pickOutput(dpy, root, res);
  RRMode mode = out.id == None ? None : listedMode(dpy, res, out.id, w, h);
  if (out.id != None && mode == None) {
    mode = makeMode(dpy, root, out.id, w, h);
    // The new mode is in the resources only once fetched again.
    XRRFreeScreenResources(res);
    res = XRRGetScreenResources(dpy, root);
  }
  bool ok = false;
  if (out.id == None || mode == None || !res) {
    *why = "no output can take the mode";
  } else {
    XGrabServer(dpy);
    // Off first, so that the screen may shrink below the current mode.
    XRRSetCrtcConfig(dpy, res, out.crtc, CurrentTime, 0, 0, None, RR_Rotate_0, nullptr, 0);
    int mmW = int(w * 25.4 / 96 + 0.5), mmH = int(h * 25.4 / 96 + 0.5);
    XRRSetScreenSize(dpy, root, w, h, mmW, mmH);
    RROutput outputs[1] = {out.id};
    Status s =
        XRRSetCrtcConfig(dpy, res, out.crtc, CurrentTime, 0, 0, mode, RR_Rotate_0, outputs, 1);
    XUngrabServer(dpy);
    XSync(dpy, False);
    ok = s == RRSetConfigSuccess;
    if (!ok) *why = "the X server refused the mode";
  }
  if (res) XRRFreeScreenResources(res);
  return ok;
}

}  // namespace xagent
