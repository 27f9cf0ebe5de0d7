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

}  // namespace fops
