/*
 * Turns key symbols and pointer states into fake XTest events on one display. A key press looks
 * its symbol up in the keymap, or borrows a spare keycode, adjusts Shift around the press and
 * remembers the keycode in pressed_ for the later release. Pointer events are compared with the
 * last position and button mask, so just the changes are sent. keymapChanged has to run after each
 * keymap change to refresh the spare codes and the Shift keycodes.
 */
#include "kqcore/libs/xagent/XInjector.h"

#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/LogSrc.h"

namespace xagent {

static plat::LogSrc vlog("XInjector");

XInjector::XInjector(Display* dpy) : dpy_(dpy) {
  int ev, err, major, minor;
  if (!XTestQueryExtension(dpy, &ev, &err, &major, &minor))
    throw plat::Exception("XTEST extension missing");
  // Our injected events must not wait behind another client's grab.
  XTestGrabControl(dpy, True);
  keymapChanged();
}

// The display must still be open here, because held keys are released through it. An exception
// leaving a destructor would end the process.
XInjector::~XInjector() {
  try {
    releaseAll();
  } catch (plat::Exception&) {
  }
}

void XInjector::keymapChanged() {
  XDisplayKeycodes(dpy_, &minKeycode_, &maxKeycode_);
  int perCode = 0;
  int count = maxKeycode_ - minKeycode_ + 1;
  KeySym* map = XGetKeyboardMapping(dpy_, KeyCode(minKeycode_), count, &perCode);
  // Built anew each time; if the mapping cannot be read it stays empty, and mapSpare then returns
  // 0.
  spare_.clear();
  for (int i = 0; map && i < count; i++) {
    KeyCode code = KeyCode(minKeycode_ + i);
    bool empty = true;
    for (int j = 0; j < perCode; j++) empty = empty && map[i * perCode + j] == NoSymbol;
    // Codes we mapped ourselves stay spare.
    auto ours = spareInUse_.find(code);
    // A code we mapped counts as spare while its first symbol is still ours; once another client
    // has remapped it, it is left alone.
    if (empty || (ours != spareInUse_.end() && perCode > 0 && map[i * perCode] == ours->second))
      spare_.push_back(code);
  }
  if (map) XFree(map);
  shiftL_ = XKeysymToKeycode(dpy_, XK_Shift_L);
  shiftR_ = XKeysymToKeycode(dpy_, XK_Shift_R);
}

// Looks at the first group's two levels: on a US layout, 'a' is found at level 0 and 'A' at level
// 1 of the same keycode. When 0 is returned, level is not written.
KeyCode XInjector::lookup(KeySym keysym, int* level) {
  KeyCode code = XKeysymToKeycode(dpy_, keysym);
  if (!code) return 0;
  *level = 0;
  for (int l = 0; l < 2; l++) {
    if (XkbKeycodeToKeysym(dpy_, code, 0, l) == keysym) {
      *level = l;
      return code;
    }
  }
  return code;
}

KeyCode XInjector::mapSpare(KeySym keysym) {
  // Round robin over codes not held down: a mapping stays until its code is
  // needed again, so that clients that look the symbol up late still find it.
  for (size_t tries = 0; tries < spare_.size(); tries++) {
    // nextSpare_ carries on from the previous call, so the code mapped longest ago tends to be
    // reused first; the modulo copes with a list that has changed size.
    KeyCode code = spare_[nextSpare_++ % spare_.size()];
    bool held = false;
    for (auto& [sym, c] : pressed_) held = held || c == code;
    if (held) continue;
    // The same symbol with and without Shift, so keyEvent can leave Shift alone for a freshly
    // mapped code.
    KeySym syms[2] = {keysym, keysym};
    XChangeKeyboardMapping(dpy_, code, 2, syms, 1);
    spareInUse_[code] = keysym;
    return code;
  }
  return 0;
}

// Asks the server for the real key state, which covers keys not pressed through this class. The
// 256 keycodes are one bit each: keycode 50 is bit 2 of byte 6.
bool XInjector::shiftDown() {
  char keys[32];
  XQueryKeymap(dpy_, keys);
  for (KeyCode c : {shiftL_, shiftR_})
    if (c && (keys[c / 8] & (1 << (c % 8)))) return true;
  return false;
}

// This overload takes a keycode, the three-argument one a keysym; the uint32_t(code) calls below
// end up here.
void XInjector::keyEvent(uint32_t keycode, bool down) {
  XTestFakeKeyEvent(dpy_, keycode, down, CurrentTime);
}

void XInjector::keyEvent(uint32_t keysym, bool down, bool alterShift) {
  if (!down) {
    // Releases the keycode that was pressed, not the one the symbol has now, so a keymap change in
    // between leaves no key stuck. A release without a press is ignored.
    auto it = pressed_.find(keysym);
    if (it == pressed_.end()) return;
    KeyCode code = it->second;
    pressed_.erase(it);
    keyEvent(uint32_t(code), false);
    return;
  }
  int level = 0;
  KeyCode code = lookup(keysym, &level);
  bool spare = false;
  if (!code) {
    code = mapSpare(keysym);
    spare = true;
    if (!code) {
      vlog.info("No keycode for keysym 0x%x", keysym);
      return;
    }
  }
  auto old = pressed_.find(keysym);
  if (old != pressed_.end()) {
    // Auto-repeat: a second press of the same symbol.
    keyEvent(uint32_t(old->second), true);
    return;
  }
  pressed_[keysym] = code;
  bool isModifier = IsModifierKey(keysym);
  // Function and cursor keys take the viewer's Shift as it is: Shift+Left
  // selects, Shift+Tab goes back, Shift+Insert pastes.
  bool functionKey = keysym >= 0xFF00 && keysym <= 0xFFFF;
  // Lives until the function returns, so its Shift changes are undone after the key press at the
  // end, not before it.
  plat::KeyStateModifier mods(this);
  if (alterShift && !spare && !isModifier && !functionKey) {
    bool shift = shiftDown();
    // 'A' arriving with no Shift held gets a Shift press; 'a' arriving with Shift held gets the
    // held Shift keys released.
    if (level == 1 && !shift && shiftL_) {
      mods.setKeyState(shiftL_, true);
    } else if (level == 0 && shift) {
      for (KeyCode c : {shiftL_, shiftR_}) {
        char keys[32];
        XQueryKeymap(dpy_, keys);
        if (c && (keys[c / 8] & (1 << (c % 8)))) mods.setKeyState(c, false);
      }
    }
  }
  keyEvent(uint32_t(code), true);
}

void XInjector::pointerEvent(const rfb::Point& pos, int buttonMask, bool relative,
                             bool usePointerMapping) {
  if (relative) {
    if (pos.x || pos.y) XTestFakeRelativeMotionEvent(dpy_, pos.x, pos.y, CurrentTime);
  } else if (!(pos == lastPos_)) {
    XTestFakeMotionEvent(dpy_, DefaultScreen(dpy_), pos.x, pos.y, CurrentTime);
    lastPos_ = pos;
  }
  // After a relative move the absolute position is unknown; this value makes the next absolute
  // event at a screen position send its motion.
  if (relative) lastPos_ = rfb::Point(-1, -1);
  unsigned char map[256];
  // A count of 0 skips the search below, and bit b then simply means button b + 1.
  int nMap = usePointerMapping ? XGetPointerMapping(dpy_, map, 256) : 0;
  for (int b = 0; b < 8; b++) {
    int bit = 1 << b;
    // Only changed bits count: from mask 1 to mask 5 the difference is 4, so button 3 is pressed
    // and button 1 stays as it is.
    if ((buttonMask ^ buttonMask_) & bit) {
      // The physical button whose mapping gives the logical one asked for.
      unsigned int button = unsigned(b + 1);
      // With the left-handed mapping 3, 2, 1, logical button 1 is found at index 2, so physical
      // button 3 is sent.
      for (int p = 0; p < nMap; p++) {
        if (map[p] == b + 1) {
          button = unsigned(p + 1);
          break;
        }
      }
      XTestFakeButtonEvent(dpy_, button, (buttonMask & bit) != 0, CurrentTime);
    }
  }
  buttonMask_ = buttonMask;
}

void XInjector::releaseAll() {
  for (auto it = pressed_.begin(); it != pressed_.end();) {
    uint32_t sym = it->first;
    // Stepped on before keyEvent erases the entry, which would invalidate an iterator still
    // pointing at it.
    ++it;
    keyEvent(sym, false, false);
  }
  // A relative move by (0, 0) sends no motion, so the pointer stays where it is.
  if (buttonMask_) pointerEvent(rfb::Point(0, 0), 0, true, false);
}

}  // namespace xagent
