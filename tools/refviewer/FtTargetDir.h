// The folder downloads go into. Names come from the peer, so each is
// checked (relative, no "." or ".." or empty component) and every step
// below the folder is taken with openat and O_NOFOLLOW: a link planted in
// the folder is never followed, and an existing file is never replaced.
#pragma once

#include <string>

namespace refviewer {

// A file being written; closing without keep() removes it.
class FtTargetFile {
 public:
  FtTargetFile() = default;
  FtTargetFile(int dirFd, int fd, std::string base);
  ~FtTargetFile();
  FtTargetFile(FtTargetFile&& o) noexcept;
  FtTargetFile& operator=(FtTargetFile&& o) noexcept;

  bool isOpen() const noexcept { return fd >= 0; }
  // Throws std::runtime_error with the system's reason.
  void write(const char* data, size_t len);
  // Sets the mode bits (permission bits only) and closes, keeping the file.
  void keep(unsigned mode);
  // Closes and deletes the partial file.
  void discard();

 private:
  int dirFd = -1;
  int fd = -1;
  std::string base;
};

class FtTargetDir {
 public:
  // Makes dir and its missing parents; throws std::runtime_error when it is
  // not a folder that can be made or opened.
  explicit FtTargetDir(const std::string& dir);
  ~FtTargetDir();
  FtTargetDir(const FtTargetDir&) = delete;
  FtTargetDir& operator=(const FtTargetDir&) = delete;

  // A relative name of "/"-separated components, none empty, "." or "..",
  // and no NUL byte.
  static bool isSafeName(const std::string& name);

  // Each throws std::runtime_error with a reason that names the entry.
  // Makes the folder and any missing parents (existing folders are fine).
  void makeFolder(const std::string& name, unsigned mode);
  // Creates a new file (its parents as needed); an existing one is an error.
  FtTargetFile createFile(const std::string& name);

 private:
  // The parent folder of name, opened (the caller closes it); *base gets
  // the last component.
  int openParent(const std::string& name, std::string* base);
  static void makeFolders(const std::string& dir);

  int fd = -1;
};

}  // namespace refviewer
