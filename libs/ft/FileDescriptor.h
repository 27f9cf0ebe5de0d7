// An owned descriptor of a file being written, and the folder walk that
// writes below a directory descriptor without following links.
#pragma once

#include <cstdint>

#include "kqcore/base/plat/String.h"

namespace ft {

class FileMetadata;

class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd(fd) {}
  ~FileDescriptor() { close(); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  // A new file, mode 0600; an existing one is never overwritten.
  void open(const char* path);
  // The same relative to a folder descriptor; the last component must not
  // be a link.
  void openAt(int dirFd, const char* name);
  void close();
  // Bytes written, possibly fewer than length.
  int write(const uint8_t* bytes, int length);
  int get() const noexcept { return fd; }
  // Takes over f.
  void reset(int f) {
    close();
    fd = f;
  }
  // Hands the descriptor over.
  int release() noexcept {
    int f = fd;
    fd = -1;
    return f;
  }

 private:
  int fd = -1;
};

// Refuses an absolute path, an empty component, "." and "..".
void checkRelativePath(const char* relPath);
// The folder that holds relPath's last component, opened below dirFd one
// component at a time, links refused; missing folders are made 0755. The
// caller owns the result; *leaf gets the last component.
int openParentAt(int dirFd, const char* relPath, plat::String* leaf);
// A listing's folder entry, made below dirFd the same way with the entry's
// mode; an existing folder is kept.
void makeFolderAt(int dirFd, const char* relPath, const FileMetadata& entry);

}  // namespace ft
