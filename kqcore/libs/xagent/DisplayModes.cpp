/*
 * Tells whether an X screen can be resized through RandR, and resizes it. Both functions read the
 * screen's size range first, then its resources, and leave the choice of output to pickOutput. A
 * resize gets its mode from outputMode, switches the CRTC off, sizes the screen and switches the
 * CRTC on again with that mode.
 */
#include "kqcore/libs/xagent/DisplayModes.h"

#include <X11/extensions/Xrandr.h>

#include <string>

#include "kqcore/libs/xagent/RandrModes.h"

namespace xagent {

bool displayModesAvailable(Display* dpy, Window root) {
  int event, error, major = 0, minor = 0;
  // The major version decides first: 1.1 fails, 1.2 and 2.0 pass.
  if (!XRRQueryExtension(dpy, &event, &error) || !XRRQueryVersion(dpy, &major, &minor) ||
      (major == 1 && minor < 2) || major < 1)
    return false;
  int minW, minH, maxW, maxH;
  if (!XRRGetScreenSizeRange(dpy, root, &minW, &minH, &maxW, &maxH)) return false;
  // Equal limits in both directions mean a fixed size; room in one direction is enough.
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
  RandrOutput out = pickOutput(dpy, root, res);
  std::string refusal = "no output can take the mode";
  RRMode mode = out.id == None ? None : outputMode(dpy, root, res, out.id, {w, h}, &refusal);
  // A new mode is in the resources only once they are fetched again.
  XRRFreeScreenResources(res);
  res = XRRGetScreenResources(dpy, root);
  bool ok = false;
  if (out.id == None || mode == None || !res) {
    *why = refusal;
  } else {
    // Other clients' requests wait during the grab, so none runs between the CRTC going off and
    // coming back.
    XGrabServer(dpy);
    // Off first, so that the screen may shrink below the current mode.
    XRRSetCrtcConfig(dpy, res, out.crtc, CurrentTime, 0, 0, None, RR_Rotate_0, nullptr, 0);
    // Millimetres at 96 dpi, rounded to the nearest: 1920 pixels give 508, 1080 give 286.
    int mmW = int(w * 25.4 / 96 + 0.5), mmH = int(h * 25.4 / 96 + 0.5);
    XRRSetScreenSize(dpy, root, w, h, mmW, mmH);
    RROutput outputs[1] = {out.id};
    Status s =
        XRRSetCrtcConfig(dpy, res, out.crtc, CurrentTime, 0, 0, mode, RR_Rotate_0, outputs, 1);
    XUngrabServer(dpy);
    // Sends the buffered ungrab and waits until the server has handled it.
    XSync(dpy, False);
    ok = s == RRSetConfigSuccess;
    if (!ok) *why = "the X server refused the mode";
  }
  if (res) XRRFreeScreenResources(res);
  return ok;
}

}  // namespace xagent
