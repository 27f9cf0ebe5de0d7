#include "libs/print/PrintProxyUnixFile.h"

#include <unistd.h>

#include "kqcore/base/plat/LogSrc.h"

namespace print {

namespace {

plat::LogSrc proxyLog("PrintProxyUnixFile");

}  // namespace

PrintProxyUnixFile::PrintProxyUnixFile(const char* path, const char* name)
    : ft::FileProxyUnixFile(path, name) {}

PrintProxyUnixFile::~PrintProxyUnixFile() {
  proxyLog.debug("Deleting temp file %s", getPath());
  // Already gone is as good as removed.
  unlink(getPath());
}

}  // namespace print
