/*
 * Defines the desktop-name parameter and hands it out by reference.
 */
#include "libs/score/SpineParams.h"

namespace score {

namespace {
plat::StringParameter desktop("Desktop", plat::LocDesc("score_param_desktopname"), "$HOSTNAME");
}

plat::StringParameter& desktopParam() {
  return desktop;
}

}  // namespace score
