// What a server program needs of its feature manager: the initialisation
// passes, the command line (features first, then parameters), the start
// hook and the start and stop log lines.
#pragma once

#include <cstdint>
#include <cstdio>

#include "kqcore/base/plat/Configuration.h"
#include "libs/score/SFeatureManager.h"

namespace score {

class ServerManager : public SFeatureManager {
 public:
  // Takes (mode 0 plain, 1 all, 2 xml; the global group); normally ends the
  // process.
  using UsageCallback = plat::Configuration::HelpCallback;

  ServerManager(uint32_t displayNumber, uint32_t secondInstance);
  // "Server stopped" once the server had started.
  ~ServerManager() override;

  // Each pass over every feature before the next.
  void runInitPasses();
  // The cursor stands on the first argument after the program name and the
  // mode. A help request calls `usage` and exits with 1; an argument nobody
  // takes throws plat::Exception of type "BadCmdLineArg".
  void processCommandLine(char** cursor, UsageCallback usage);
  bool processArg(char*** cursor);
  void afterCommandLine();
  void printCommandUsage(FILE* out, bool all);
  void printOptionUsage(FILE* out, bool all);
  // "Server started", the features' start hooks, the parameter dump.
  void start();

  static bool started();

 private:
  template <typename Fn>
  void forEachFeature(Fn fn);
};

}  // namespace score
