#include "kqcore/base/plat/KeyStateModifier.h"

namespace plat {

KeyStateModifier::Callback::~Callback() = default;

KeyStateModifier::~KeyStateModifier() {
  // May run while an exception unwinds: a failing undo must neither escape nor
  // keep the remaining keys from being restored.
  for (auto it = changes_.rbegin(); it != changes_.rend(); ++it) {
    try {
      callback_->keyEvent(it->key, !it->down);
    } catch (...) {
    }
  }
}

void KeyStateModifier::setKeyState(uint32_t key, bool down) {
  changes_.push_back({key, down});
  callback_->keyEvent(key, down);
}

}  // namespace plat
