// The files this viewer offers as a share: the paths of -ftsend (files or
// folder trees) turned into listing entries, names relative with "/", each
// folder before its contents.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tools/refviewer/FtWire.h"

namespace refviewer {

class FtLocalShare {
 public:
  // Each path's base name is a top-level entry. Inside a folder tree only
  // folders and regular files are taken (links are not followed, so the
  // share never reaches outside the trees given); what is left out is
  // appended to *skipped. Throws std::runtime_error for a path that cannot
  // be read or two paths with the same base name.
  static FtLocalShare fromPaths(const std::vector<std::string>& paths,
                                std::vector<std::string>* skipped);

  const std::vector<FtEntry>& entries() const noexcept { return entries_; }
  // A file of the share (not a folder) and its local path; null when
  // name is not one.
  const std::string* localPath(const std::string& name) const;
  // Whether the local file may be a link (only a path given on the command
  // line may).
  bool mayFollow(const std::string& name) const;
  size_t fileCount() const noexcept { return files_.size(); }

  // What a listing request for relName to depth selects, in share order:
  // entries below relName; with depth > 0 those at most depth levels down,
  // a deeper one standing for its ancestor folder at that depth (once).
  std::vector<FtEntry> select(const std::string& relName, uint32_t depth) const;

 private:
  void add(const std::string& path, const std::string& name, bool topLevel,
           std::vector<std::string>* skipped);

  struct LocalFile {
    std::string path;
    bool topLevel = false;
  };
  std::vector<FtEntry> entries_;
  std::map<std::string, LocalFile> files_;
};

// An entry for a local file from its status (times in 100-ns units since
// 1601, a "UNIX" block with the low bits of the mode).
FtEntry entryFromStat(const std::string& name, const struct stat& st);

}  // namespace refviewer
