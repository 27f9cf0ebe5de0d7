// Where the backend leaves a job for the server: the spool root, root's own
// and writable by nobody else, and in it one directory per server uid
// ("<root>/<uid>", owned by that uid, mode 0700). Only root can make entries
// in the root, so the uid's directory cannot be swapped; inside it the uid
// may plant anything, so files are only ever made there afresh and never
// through a link.
#pragma once

#include <sys/types.h>

#include <string>

namespace backend {

class SpoolDir {
 public:
  // Opens both directories, making the missing ones (the root 0755, the
  // uid's 0700 and owned by the uid). Anything else at either place is
  // refused: plat::Exception "Unsafe spool directory %s: <reason>".
  SpoolDir(const std::string& root, uid_t uid);
  ~SpoolDir();
  SpoolDir(const SpoolDir&) = delete;
  SpoolDir& operator=(const SpoolDir&) = delete;

  // The uid's directory.
  const std::string& path() const noexcept { return path_; }
  // A new file of that name, mode `mode` whatever the umask, open for
  // writing; one that exists already (or a link) throws.
  int create(const std::string& name, mode_t mode) const;
  // Removes a file made by create; errors are ignored.
  void remove(const std::string& name) const noexcept;

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace backend
