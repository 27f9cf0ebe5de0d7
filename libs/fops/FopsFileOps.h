// The file operations the helper carries out as the desktop user. Folders
// are absolute or relative to the home folder; every change works on names
// inside the opened folder (openat, renameat2, unlinkat, mkdirat), so the
// last component is never followed when it is a link: deleting a link
// removes the link, and a folder tree is deleted without entering links.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fops {

struct FileEntry {
  std::string name;
  uint64_t size = 0;
  // Seconds since the epoch.
  int64_t mtime = 0;
  bool directory = false;
  bool link = false;
};

class FopsFileOps {
 public:
  static constexpr size_t kMaxName = 4096;
  // Deeper folder trees are not deleted (each level holds a descriptor).
  static constexpr int kMaxDepth = 128;

  explicit FopsFileOps(std::string home) : home_(std::move(home)) {}

  // Each gives "" on success, else the error text for the viewer.
  std::string list(const std::string& folder, std::vector<FileEntry>* entries) const;
  // Refuses to replace an existing entry.
  std::string rename(const std::string& folder, const std::string& from,
                     const std::string& to) const;
  std::string remove(const std::string& folder, const std::string& name) const;
  std::string makeFolder(const std::string& folder, const std::string& name) const;

  // Not empty, no "/" or NUL, not "." or "..".
  static bool isPlainName(const std::string& name);

 private:
  // The folder opened, or -1 with *error set.
  int openFolder(const std::string& folder, std::string* error) const;

  std::string home_;
};

}  // namespace fops
