// The server program's feature manager: builds every feature in the fixed
// list order, registers the permission letters of the optional session
// functions, enables all features, runs the initialisation passes and prints
// the program's usage text.
#pragma once

#include <cstdint>

#include "libs/score/ServerManager.h"

namespace qorSvr {

class QorSvrManager : public score::ServerManager {
 public:
  QorSvrManager(uint32_t displayNumber, uint32_t instanceNumber);

  void processCommandLine(char** cursor);

  // Mode 0 plain, 1 all, 2 xml; exits with 1.
  [[noreturn]] static void printUsage(int mode, plat::Configuration* group);

  // The names of the feature list, in order.
  static int featureCount();
  static const char* featureName(int index);
};

}  // namespace qorSvr
