// Changing the X display's size through RandR 1.2: the first connected
// output (the primary one when set) gets a mode of the asked size, made when
// the output has none, and the screen takes that size.
#pragma once

#include <X11/Xlib.h>

#include <string>

namespace xagent {

// RandR 1.2 or later, a screen whose size can change, and a connected output
// driven by a CRTC.
bool displayModesAvailable(Display* dpy, Window root);

// False with the reason when the size is outside the screen's range or the
// server refuses; the display then keeps its mode.
bool setDisplayMode(Display* dpy, Window root, int width, int height, std::string* why);

}  // namespace xagent
