/*
 * Keeps the id and a separate stored flag, because storing kNoDesktopUid makes isDesktopUidSet()
 * true while hasDesktopUid() stays false.
 */
#include "libs/score/DesktopUser.h"

namespace score {

namespace {

uint32_t desktopUid = kNoDesktopUid;
bool uidStored = false;

}  // namespace

bool hasDesktopUid() {
  return desktopUid < kNoDesktopUid;
}
uint32_t getDesktopUid() {
  return desktopUid;
}
void setDesktopUid(uint32_t uid) {
  desktopUid = uid;
  uidStored = true;
}
bool isDesktopUidSet() {
  return uidStored;
}
void resetDesktopUid() {
  desktopUid = kNoDesktopUid;
  uidStored = false;
}

}  // namespace score
