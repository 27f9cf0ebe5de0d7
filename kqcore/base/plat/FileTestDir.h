// Test helper: a fresh directory under $TMPDIR (or /tmp), removed with all
// its contents when the object goes.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "kqcore/base/plat/Dir.h"

namespace plat {

// The object owns its directory from mkdtemp to the destructor. Copying is deleted because two
// owners would remove the same tree. A failed creation leaves path_ empty, which ok() reports and
// the destructor skips.
class FileTestDir {
 public:
  FileTestDir() {
    const char* base = getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp. mkdtemp overwrites the six X's in place, so the
    // template must be a writable string.
    std::string templ = std::string(base && *base ? base : "/tmp") + "/plat-file-test-XXXXXX";
    path_ = mkdtemp(templ.data()) ? templ : std::string();
  }
  ~FileTestDir() {
    if (!path_.empty()) rmDirNoThrow(path_.c_str(), true);
  }
  FileTestDir(const FileTestDir&) = delete;
  FileTestDir& operator=(const FileTestDir&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  // '<dir>/<name>'.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  // Writes `data` into '<dir>/<name>' and returns the path.
  std::string write(const std::string& name, const std::string& data) const {
    std::string p = *this / name;
    if (FILE* f = fopen(p.c_str(), "wb")) {
      fwrite(data.data(), 1, data.size(), f);
      fclose(f);
    }
    return p;
  }

  // A file that cannot be opened reads as "", the same as an empty one.
  static std::string read(const std::string& p) {
    std::string out;
    if (FILE* f = fopen(p.c_str(), "rb")) {
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
      fclose(f);
    }
    return out;
  }

  // Keeps the set-uid, set-gid and sticky bits too; mode_t(-1) marks a failed stat.
  static mode_t mode(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : mode_t(-1);
  }

 private:
  std::string path_;
};

}  // namespace plat
