// Links of the input chain between the viewers and the desktop: a filter
// passes every event on to the next link unless it overrides the event; the
// last link hands events to a plain handler (the desktop).
#pragma once

#include "kqcore/base/rfb/InputHandler.h"

namespace rfb {

class InputFilter : public InputHandler {
 public:
  void keyEvent(uint32_t keysym, bool down) override {
    if (next) next->keyEvent(keysym, down);
  }
  void pointerEvent(const Point& pos, int buttonMask, bool relative) override {
    if (next) next->pointerEvent(pos, buttonMask, relative);
  }
  void clientCutText(uint32_t length, const char* text) override {
    if (next) next->clientCutText(length, text);
  }

  InputFilter* next = nullptr;
};

class InputFilter2Handler : public InputFilter {
 public:
  void keyEvent(uint32_t keysym, bool down) override {
    if (handler) handler->keyEvent(keysym, down);
  }
  void pointerEvent(const Point& pos, int buttonMask, bool relative) override {
    if (handler) handler->pointerEvent(pos, buttonMask, relative);
  }
  void clientCutText(uint32_t length, const char* text) override {
    if (handler) handler->clientCutText(length, text);
  }

  InputHandler* handler = nullptr;
};

}  // namespace rfb
