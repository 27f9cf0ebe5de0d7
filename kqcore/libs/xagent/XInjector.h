// Input injection through XTest. Keysyms become keycodes through the current
// keymap; a keysym the keymap lacks is mapped onto a spare (empty) keycode,
// which keeps it until the code is needed for another symbol. Shift is pressed or released around a
// printable key when its symbol needs it (the changes are undone at once, newest first), never
// around a function or cursor key (0xff00-0xffff); buttons follow the pointer mapping when asked
// to.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <map>
#include <vector>

#include "kqcore/base/plat/KeyStateModifier.h"
#include "kqcore/base/rfb/Rect.h"

namespace xagent {

class XInjector : private plat::KeyStateModifier::Callback {
 public:
  // Throws plat::Exception when the display lacks XTEST.
  explicit XInjector(Display* dpy);
  ~XInjector() override;

  void keyEvent(uint32_t keysym, bool down, bool alterShift);
  void pointerEvent(const rfb::Point& pos, int buttonMask, bool relative, bool usePointerMapping);
  // Releases every key and button still held (the viewer went away).
  void releaseAll();
  // The keymap changed: look keycodes up anew.
  void keymapChanged();

 private:
  // Key changes for the modifier scope: the argument is a keycode.
  void keyEvent(uint32_t keycode, bool down) override;
  // The keycode and shift level of a keysym, or 0.
  KeyCode lookup(KeySym keysym, int* level);
  KeyCode mapSpare(KeySym keysym);
  bool shiftDown();

  Display* dpy_;
  int minKeycode_ = 8, maxKeycode_ = 255;
  // Keycodes the keymap leaves empty, for keysyms it lacks.
  std::vector<KeyCode> spare_;
  size_t nextSpare_ = 0;
  std::map<uint32_t, KeyCode> pressed_;
  // What we mapped onto spare codes.
  std::map<KeyCode, KeySym> spareInUse_;
  KeyCode shiftL_ = 0, shiftR_ = 0;
  int buttonMask_ = 0;
  rfb::Point lastPos_{-1, -1};
};

}  // namespace xagent
