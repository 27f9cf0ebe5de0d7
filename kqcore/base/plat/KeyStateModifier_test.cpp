/*
 * Checks the scope object against a recording callback that keeps delivered events in order, so a
 * test compares the changes and the undo sequence as one list. The modifier lives in an inner
 * block or a try block, because its undo events exist only once that scope has ended.
 */
#include "kqcore/base/plat/KeyStateModifier.h"

#include <stdexcept>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace plat {
namespace {

class KeyStateRecorder : public KeyStateModifier::Callback {
 public:
  void keyEvent(uint32_t key, bool down) override {
    events.emplace_back(key, down);
    // The event is stored before the throw, so a failed delivery still shows in the list. 0 means
    // that no key throws.
    if (throwOn && key == throwOn) throw std::runtime_error("desktop gone");
  }
  std::vector<std::pair<uint32_t, bool>> events;
  uint32_t throwOn = 0;
};

using Events = std::vector<std::pair<uint32_t, bool>>;

TEST(KeyStateModifierTest, NothingRecordedNothingUndone) {
  KeyStateRecorder r;
  { KeyStateModifier m(&r); }
  EXPECT_TRUE(r.events.empty());
}

TEST(KeyStateModifierTest, UndoesNewestFirst) {
  KeyStateRecorder r;
  {
    KeyStateModifier m(&r);
    m.setKeyState('A', true);
    m.setKeyState('B', true);
    m.setKeyState(0xFFE1, false);  // a release is undone by a press
    m.setKeyState('A', true);      // twice: undone twice
    // Four deliveries and no undo yet: that waits for the closing brace.
    EXPECT_EQ(r.events.size(), 4u);
  }
  EXPECT_EQ(r.events, (Events{{'A', true},
                              {'B', true},
                              {0xFFE1, false},
                              {'A', true},
                              {'A', false},
                              {0xFFE1, true},
                              {'B', false},
                              {'A', false}}));
}

TEST(KeyStateModifierTest, ChangeWhoseDeliveryThrowsIsStillUndone) {
  KeyStateRecorder r;
  r.throwOn = 'B';
  try {
    KeyStateModifier m(&r);
    m.setKeyState('A', true);
    m.setKeyState('B', true);
    // Reached only if the exception of the second change did not come out of setKeyState.
    FAIL();
  } catch (const std::runtime_error&) {
  }
  // The undo of B throws too; A is restored all the same.
  EXPECT_EQ(r.events, (Events{{'A', true}, {'B', true}, {'B', false}, {'A', false}}));
}

}  // namespace
}  // namespace plat
