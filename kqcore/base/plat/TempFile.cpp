#include "kqcore/base/plat/TempFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/File.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/ProcessIdentity.h"
#include "kqcore/base/plat/RandomSource.h"

namespace plat {

namespace {

LogSrc logSrc("TempFile");

void logError(const Exception& e) noexcept {
  try {
    logSrc.error("%s", e.str());
  } catch (...) {
  }
}

constexpr int kAttempts = 10;
constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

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
  if (!prefix) {
    comp = ProcessIdentity::pathComp();
    prefix = comp.c_str();
  }
  String dir;
  getTempDir(dir);
  DString base("%s/%s", dir.c_str(), prefix);
  int baseLen = base.length();

  int fd = -1;
  int err = EEXIST;
  for (int attempt = 0; attempt < kAttempts && fd < 0; attempt++) {
    unsigned char bytes[8];
    randomFill(bytes, sizeof(bytes));
    uint64_t v = 0;
    for (unsigned char b : bytes) v = (v << 8) | b;
    base.truncate(baseLen);
    for (int i = 0; i < 8; i++) {
      base.appendChar(kDigits[v % 62]);
      v /= 62;
    }
    fd = fileOpenFdNoThrow(base.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0) {
      err = errno;
      if (err != EEXIST) break;
    }
  }
  if (fd < 0) throw SystemException("mkstemp", err);

  FILE* f = fdopen(fd, "r+");
  if (!f) {
    err = errno;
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
    logError(e);
  }
  if (!removeOnClose_) return;
  try {
    fileRemove(path_);
  } catch (const Exception& e) {
    logError(e);
  }
}

}  // namespace plat
