#include "tools/refviewer/FtLocalShare.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <stdexcept>

namespace refviewer {

namespace {

constexpr uint64_t kSecondsFrom1601To1970 = 11644473600ULL;

uint64_t fileTime(const timespec& t) {
  if (t.tv_sec < -int64_t(kSecondsFrom1601To1970)) return 0;
  return (uint64_t(t.tv_sec + int64_t(kSecondsFrom1601To1970))) * 10000000ULL +
         uint64_t(t.tv_nsec) / 100;
}

std::string baseName(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::vector<std::string> sortedChildren(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) throw std::runtime_error("cannot read folder " + dir + ": " + strerror(errno));
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

FtEntry entryFromStat(const std::string& name, const struct stat& st) {
  FtEntry e;
  e.name = name;
  bool dir = S_ISDIR(st.st_mode);
  e.size = dir ? 0 : uint64_t(st.st_size);
  e.created = fileTime(st.st_ctim);
  e.accessed = fileTime(st.st_atim);
  e.modified = fileTime(st.st_mtim);
  std::string base = baseName(name);
  e.flags = (dir ? ftmsg::kDirectory : 0) | (!base.empty() && base[0] == '.' ? ftmsg::kHidden : 0) |
            ((st.st_mode & S_IWUSR) ? 0 : ftmsg::kReadOnly);
  uint16_t mode = uint16_t(st.st_mode);
  e.attributes.push_back({"UNIX", std::string{char(mode >> 8), char(mode & 0xff)}});
  return e;
}

FtLocalShare FtLocalShare::fromPaths(const std::vector<std::string>& paths,
                                     std::vector<std::string>* skipped) {
  FtLocalShare share;
  std::set<std::string> names;
  for (const std::string& path : paths) {
    std::string name = baseName(path);
    if (name.empty() || name == "/" || name == "." || name == "..")
      throw std::runtime_error("cannot share " + path + ": it has no name of its own");
    if (!names.insert(name).second) throw std::runtime_error("two shared paths are named " + name);
    share.add(path, name, true, skipped);
  }
  return share;
}

void FtLocalShare::add(const std::string& path, const std::string& name, bool topLevel,
                       std::vector<std::string>* skipped) {
  struct stat st;
  // A path given on the command line may be a link; nothing inside a tree is followed.
  int rc = topLevel ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) {
    if (topLevel) throw std::runtime_error("cannot share " + path + ": " + strerror(errno));
    skipped->push_back(name);
    return;
  }
  if (S_ISREG(st.st_mode)) {
    entries_.push_back(entryFromStat(name, st));
    files_[name] = LocalFile{path, topLevel};
  } else if (S_ISDIR(st.st_mode)) {
    std::vector<std::string> children;
    try {
      children = sortedChildren(path);
    } catch (std::runtime_error&) {
      // A folder deep in a tree that cannot be read does not cost the rest.
      if (topLevel) throw;
      skipped->push_back(name);
      return;
    }
    entries_.push_back(entryFromStat(name, st));
    for (const std::string& child : children)
      add(path + "/" + child, name + "/" + child, false, skipped);
  } else if (topLevel) {
    throw std::runtime_error("cannot share " + path + ": not a file or folder");
  } else {
    skipped->push_back(name);
  }
}

const std::string* FtLocalShare::localPath(const std::string& name) const {
  auto it = files_.find(name);
  return it == files_.end() ? nullptr : &it->second.path;
}

bool FtLocalShare::mayFollow(const std::string& name) const {
  auto it = files_.find(name);
  return it != files_.end() && it->second.topLevel;
}

std::vector<FtEntry> FtLocalShare::select(const std::string& relName, uint32_t depth) const {
  std::string prefix = relName;
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  std::vector<FtEntry> out;
  // Every name met so far and each of its ancestors: a deeper entry is left
  // out when an earlier one already is, or lies below, its folder.
  std::set<std::string> covered;
  for (const FtEntry& e : entries_) {
    bool below = e.name.compare(0, prefix.size(), prefix) == 0;
    std::string rest = below ? e.name.substr(prefix.size()) : std::string();
    if (below && !rest.empty()) {
      size_t cut = std::string::npos;
      if (depth > 0) {
        uint32_t seps = 0;
        for (size_t i = 0; i < rest.size() && cut == std::string::npos; i++)
          if (rest[i] == '/' && ++seps == depth) cut = i;
      }
      if (cut == std::string::npos) {
        out.push_back(e);
      } else {
        std::string folder = prefix + rest.substr(0, cut);
        if (!covered.count(folder)) {
          FtEntry d;
          d.name = folder;
          d.flags = ftmsg::kDirectory;
          out.push_back(d);
        }
      }
    }
    for (size_t i = e.name.find('/'); i != std::string::npos; i = e.name.find('/', i + 1))
      covered.insert(e.name.substr(0, i));
    covered.insert(e.name);
  }
  return out;
}

}  // namespace refviewer
