// Whose desktop is served: the process-wide desktop user id, 0xFFFFFFFF
// while there is none.
#pragma once

#include <cstdint>

namespace score {

constexpr uint32_t kNoDesktopUid = 0xFFFFFFFF;

bool hasDesktopUid();
uint32_t getDesktopUid();
void setDesktopUid(uint32_t uid);
// Whether any value has been stored.
bool isDesktopUidSet();
// Back to the start state (for tests).
void resetDesktopUid();

}  // namespace score
