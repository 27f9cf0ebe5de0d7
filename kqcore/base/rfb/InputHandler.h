// Where viewer input goes: keys, pointer and clipboard text, passed along a
// chain of handlers to the desktop.
#pragma once

#include <cstdint>

#include "kqcore/base/rfb/Rect.h"

namespace rfb {

class InputHandler {
 public:
  virtual ~InputHandler() = default;
  virtual void keyEvent(uint32_t keysym, bool down) = 0;
  // `relative`: pos is a motion, not a position.
  virtual void pointerEvent(const Point& pos, int buttonMask, bool relative) = 0;
  virtual void clientCutText(uint32_t length, const char* text) = 0;
};

}  // namespace rfb
