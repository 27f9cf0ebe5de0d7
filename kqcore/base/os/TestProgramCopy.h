// Test helper: a copy of this test program (or another) in a fresh
// directory that every account may enter (mode 0755), removed with the
// object. A
// child that runs as another account cannot always reach the build
// directory (a clone under /root, or inside a private temporary directory),
// so what it is to run goes here.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "kqcore/base/plat/Dir.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/File.h"

namespace os {

// This process's arguments as /proc/self/cmdline shows them (what every
// user can read); test programs started as children find their flags here.
inline std::vector<std::string> ownCommandLine() {
  std::string all;
  int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  char buf[4096];
  for (ssize_t n; fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0;) all.append(buf, size_t(n));
  if (fd >= 0) close(fd);
  std::vector<std::string> args;
  for (size_t start = 0, end; (end = all.find('\0', start)) != std::string::npos; start = end + 1)
    args.push_back(all.substr(start, end - start));
  return args;
}

class TestProgramCopy {
 public:
  // A copy of `source` (this test program by default) under `base`.
  explicit TestProgramCopy(const char* source = "/proc/self/exe", const char* base = "/tmp") {
    std::string templ = std::string(base) + "/kq-prog-XXXXXX";
    if (!mkdtemp(templ.data())) return;
    dir_ = templ;
    if (chmod(dir_.c_str(), 0755) != 0) return;
    std::string exe = "program";
    char self[4096];
    ssize_t n = readlink(source, self, sizeof self - 1);
    const char* name = source;
    if (n > 0) {
      self[n] = '\0';
      name = self;
    }
    const char* slash = std::strrchr(name, '/');
    if (*name) exe = slash ? slash + 1 : name;
    std::string to = dir_ + "/" + exe;
    if (copy(source, to, 0755)) path_ = to;
  }

  // Where a server running as root trusts the programs it launches: a
  // directory whose whole path is root's alone (a build tree under /tmp is
  // not). Other users' servers check nothing, so any place does for them.
  static const char* rootTrustedBase() {
    if (geteuid() != 0) return "/tmp";
    for (const char* base : {"/run", "/var/lib", "/opt", "/root"}) {
      try {
        plat::checkPathTrusted(base, std::set<uid_t>{0});
        return base;
      } catch (const plat::Exception&) {
      }
    }
    return "/tmp";
  }
  // Only in the process that made it: a forked test child that ends with
  // exit() runs the static destructors too, and must not take the copy away
  // from the tests still to come.
  ~TestProgramCopy() {
    if (!dir_.empty() && getpid() == owner_) plat::rmDirNoThrow(dir_.c_str(), true);
  }
  TestProgramCopy(const TestProgramCopy&) = delete;
  TestProgramCopy& operator=(const TestProgramCopy&) = delete;

  bool ok() const { return !path_.empty(); }
  // The copy's absolute path, and its directory.
  const std::string& path() const { return path_; }
  const std::string& dir() const { return dir_; }

  // Writes `data` into '<dir>/<name>' with `mode`; the path, or "".
  std::string write(const std::string& name, const std::string& data, mode_t mode) const {
    std::string p = dir_ + "/" + name;
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return "";
    bool good = ::write(fd, data.data(), data.size()) == ssize_t(data.size());
    good = fchmod(fd, mode) == 0 && good;
    close(fd);
    return good ? p : "";
  }

 private:
  static bool copy(const char* from, const std::string& to, mode_t mode) {
    int in = open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
    bool good = out >= 0;
    char buf[1 << 16];
    while (good) {
      ssize_t n = read(in, buf, sizeof buf);
      if (n == 0) break;
      good = n > 0 && ::write(out, buf, size_t(n)) == n;
    }
    close(in);
    if (out >= 0) {
      good = fchmod(out, mode) == 0 && good;
      good = close(out) == 0 && good;
    }
    return good;
  }

  std::string dir_;
  std::string path_;
  pid_t owner_ = getpid();
};

}  // namespace os
