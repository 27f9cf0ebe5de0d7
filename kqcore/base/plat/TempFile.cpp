/*
 * Creates a uniquely named file in the temporary directory, opens it as a stdio stream held by the
 * base class, and removes it on destruction. The descriptor is opened first and then turned into a
 * stream; if that second step fails, the constructor undoes the first itself, because no
 * destructor runs for a half-built object.
 */
#include "kqcore/base/plat/TempFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/File.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/ProcessIdentity.h"
#include "kqcore/base/plat/UniqueName.h"

namespace plat {

namespace {

LogSrc tempFileLog("TempFile");

void tempFileLogError(const Exception& e) noexcept {
  try {
    tempFileLog.error("%s", e.str());
  } catch (...) {
  }
}

}  // namespace

void getTempDir(String& out) {
  // An empty value counts as unset: it would put the files into "/".
  const char* dir = getenv("TMPDIR");
  if (!dir || !*dir) dir = getenv("TMP");
  if (!dir || !*dir) dir = "/tmp";
  out = String(dir);
}

TempFile::TempFile(const char* prefix) {
  String comp;
  // comp is declared outside this block because prefix points into it until the name is built.
  if (!prefix) {
    comp = ProcessIdentity::pathComp();
    prefix = comp.c_str();
  }
  String dir;
  getTempDir(dir);
  DString base("%s/%s", dir.c_str(), prefix);

  int fd = createUniqueFd(base, O_RDWR, 0600);
  if (fd < 0) throw SystemException("mkstemp", errno);

  FILE* f = fdopen(fd, "r+");
  if (!f) {
    // close and unlink may overwrite errno, so it is saved first.
    int err = errno;
    close(fd);
    unlink(base.c_str());
    throw SystemException("fdopen", err);
  }
  reset(f, true);
  path_ = String(base.c_str());
}

TempFile::~TempFile() {
  // A failed close still removes the file.
  try {
    reset(nullptr, false);
  } catch (const Exception& e) {
    tempFileLogError(e);
  }
  if (!removeOnClose_) return;
  try {
    fileRemove(path_);
  } catch (const Exception& e) {
    tempFileLogError(e);
  }
}

}  // namespace plat
