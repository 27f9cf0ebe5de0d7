/*
 * Takes a server's features through three initialisation passes, the command line and the start
 * hooks. Each argument goes to the features in list order and, if none takes it, to the global
 * Configuration. The started flag belongs to the process and not to one manager, so after a start
 * the destructor of any manager logs the stop line.
 */
#include "libs/score/ServerManager.h"

#include <strings.h>
#include <cstdlib>
#include <cstring>

#include "kqcore/base/loc/FormatArgs.h"
#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/LogSrc.h"
#include "libs/score/SFeature.h"

namespace score {

namespace {
plat::LogSrc vlog("ServerManager");
bool startedFlag = false;
}  // namespace

ServerManager::ServerManager(uint32_t displayNumber, uint32_t secondInstance) {
  displayNumber_ = displayNumber;
  secondInstance_ = secondInstance;
}

ServerManager::~ServerManager() {
  if (startedFlag) vlog.status("Server stopped");
}

bool ServerManager::started() {
  return startedFlag;
}

template <typename Fn>
void ServerManager::forEachFeature(Fn fn) {
  // By index: a hook may add features at the end of the list.
  for (size_t i = 0; i < features().size(); ++i)
    if (auto* sf = dynamic_cast<SFeature*>(features()[i])) fn(sf);
}

void ServerManager::runInitPasses() {
  forEachFeature([](SFeature* f) { f->initPass1(); });
  forEachFeature([](SFeature* f) { f->initPass2(); });
  forEachFeature([](SFeature* f) { f->initPass3(); });
}

// Whoever takes an argument may move the cursor over its value, but must leave it on the last word
// used, because the loop in processCommandLine steps once more. Whoever refuses must leave it in
// place, since the error text quotes *cursor.
bool ServerManager::processArg(char*** cursor) {
  bool taken = false;
  for (size_t i = 0; !taken && i < features().size(); ++i)
    if (auto* sf = dynamic_cast<SFeature*>(features()[i])) taken = sf->processArg(cursor);
  return taken || plat::Configuration::global().processArg(cursor);
}

void ServerManager::processCommandLine(char** cursor, UsageCallback usage) {
  for (; *cursor; ++cursor) {
    if (plat::Configuration::isHelpArg(*cursor)) {
      const char* next = cursor[1];
      int mode = plat::Configuration::kHelpPlain;
      if (next && !strcasecmp(next, "xml")) {
        // Comes before any XML output is produced; the plain and full listings do not ask for it.
        SFeature::requireAdmin();
        mode = plat::Configuration::kHelpXml;
      } else if (next && !strcasecmp(next, "all")) {
        mode = plat::Configuration::kHelpAll;
      }
      usage(mode, &plat::Configuration::global());
      std::fflush(stdout);
      std::exit(1);
    }
    if (!processArg(&cursor)) {
      plat::String why = plat::Configuration::global().whyArgRefused(*cursor);
      plat::Exception e(0, "%s  %s\n  %s.",
                        loc::formatWith(LOC_TRANSLATE_RAW("plat_bad_argument"), *cursor).c_str(),
                        LOC_TRANSLATE("plat_run_with_help"), why.c_str());
      e.setType("BadCmdLineArg");
      throw e;
    }
  }
  afterCommandLine();
}

void ServerManager::afterCommandLine() {
  forEachFeature([](SFeature* f) { f->afterCommandLine(); });
}

void ServerManager::printCommandUsage(FILE* out, bool all) {
  forEachFeature([&](SFeature* f) { f->printCommandUsage(out, all); });
}

void ServerManager::printOptionUsage(FILE* out, bool all) {
  forEachFeature([&](SFeature* f) { f->printOptionUsage(out, all); });
}

void ServerManager::start() {
  vlog.status("Server started");
  // Set before the hooks, so a hook already sees started() as true, and the stop line is still
  // logged if one throws.
  startedFlag = true;
  forEachFeature([](SFeature* f) { f->serverStarted(); });
  // Last, so the dump shows the parameters as the hooks left them.
  plat::Configuration::global().dump();
}

}  // namespace score
