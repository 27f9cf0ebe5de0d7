#include "libs/fops/FopsLog.h"

#include "kqcore/base/io/LogSrcViaIpc.h"
#include "kqcore/base/plat/LogSrc.h"

namespace fops {

// Log sources stay registered for the life of the process: never freed.
plat::LogSrc& connProcessLog() {
  static plat::LogSrc* src = new plat::LogSrc("SFopsConnProcess");
  return *src;
}

io::LogSrcViaIpc& helperLog() {
  static io::LogSrcViaIpc* src = new io::LogSrcViaIpc("Fops");
  return *src;
}

namespace {
// Registered at start-up, so that `Log` and the list of log names know them.
[[maybe_unused]] const bool registered = (connProcessLog(), helperLog(), true);
}  // namespace

}  // namespace fops
