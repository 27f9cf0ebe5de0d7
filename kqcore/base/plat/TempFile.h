// A uniquely named file in the temporary directory that disappears with the
// object; and the choice of that directory.
#pragma once

#include "kqcore/base/plat/FilePtr.h"
#include "kqcore/base/plat/String.h"

namespace plat {

// $TMPDIR, else $TMP, else "/tmp"; an empty variable counts as unset.
void getTempDir(String& out);

class TempFile : public FilePtr {
 public:
  // Creates '<dir>/<prefix>XXXXXXXX' exclusively with mode 0600 and opens it
  // read-write ("r+"). The prefix defaults to the process's path component;
  // the eight characters are base-62 digits of 8 random bytes. Throws
  // SystemException "mkstemp" (after 10 names that exist, or any other open
  // failure) or "fdopen".
  explicit TempFile(const char* prefix = nullptr);
  // Closes the stream and removes the file (unless told not to); failures are
  // logged and ignored.
  ~TempFile();

  const char* path() const noexcept { return path_.c_str(); }
  void setRemoveOnClose(bool on) noexcept { removeOnClose_ = on; }

 private:
  String path_;
  bool removeOnClose_ = true;
};

}  // namespace plat
