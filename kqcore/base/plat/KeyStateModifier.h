// Scope object for temporary key-state changes around one key event: every
// change goes through it, and its destructor undoes them newest first.
#pragma once

#include <cstdint>
#include <vector>

#include "kqcore/base/plat/NonCopyable.h"

namespace plat {

class KeyStateModifier : NonCopyable {
 public:
  // Delivers key changes to the desktop.
  class Callback {
   public:
    virtual ~Callback();
    virtual void keyEvent(uint32_t key, bool down) = 0;
  };

  explicit KeyStateModifier(Callback* callback) : callback_(callback) {}
  // Sends keyEvent(key, !down) for every recorded change, last first.
  ~KeyStateModifier();

  // Records the change, then delivers it; a change whose delivery throws is
  // still undone at the end of the scope.
  void setKeyState(uint32_t key, bool down);

 private:
  struct Change {
    uint32_t key;
    bool down;
  };
  std::vector<Change> changes_;
  Callback* callback_;
};

}  // namespace plat
