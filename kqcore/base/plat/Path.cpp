/*
 * Normalizes, splits and joins path texts, and resolves symbolic links. The lexical functions
 * split a path into components, drop the redundant ones and join the rest again without touching
 * the file system. makeAbsolutePath builds on them: it walks the cleaned path prefix by prefix,
 * and starts over with a new text when it meets a link.
 */
#include "kqcore/base/plat/Path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "kqcore/base/plat/Dir.h"
#include "kqcore/base/plat/Exception.h"

namespace plat {

namespace {

// A DString without a buffer becomes an empty text rather than null; otherwise the buffer is
// handed over without a copy.
String fromDString(DString& d) {
  if (!d.get()) return String("");
  return String::adopt(d.release());
}

// Components of the clean form of `path`.
void cleanComponents(const char* path, bool& absolute, std::vector<std::string_view>& out) {
  const char* p = path ? path : "";
  absolute = *p == '/';
  out.clear();
  while (*p) {
    while (*p == '/') p++;
    const char* start = p;
    while (*p && *p != '/') p++;
    // The views point into `path`, which must outlive `out`.
    std::string_view c(start, size_t(p - start));
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      // For "a/b/../../.." the list goes a; a, b; a; empty, and the last ".." is then kept because
      // the path is relative.
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!absolute) {
        out.push_back(c);
      }
      // At the root ".." stays at the root.
      continue;
    }
    out.push_back(c);
  }
}

void joinComponents(DString& out, bool absolute, const std::vector<std::string_view>& comps) {
  out.clear();
  if (absolute) out.append("/");
  for (size_t i = 0; i < comps.size(); i++) {
    if (i) out.append("/");
    out.append(comps[i].data(), int(comps[i].size()));
  }
  if (out.empty()) out.append(".");
}

}  // namespace

bool isAbsolutePath(const char* path) {
  return path && path[0] == '/';
}

bool pathIsNotRoot(const char* path) {
  return !(path && path[0] == '/' && path[1] == '\0');
}

const char* pathSkipSlashes(const char* path) {
  if (!path) return path;
  while (*path == '/') path++;
  return path;
}

String pathClean(const char* path) {
  bool absolute;
  std::vector<std::string_view> comps;
  cleanComponents(path, absolute, comps);
  DString out;
  joinComponents(out, absolute, comps);
  return fromDString(out);
}

String pathDirName(const char* path) {
  bool absolute;
  std::vector<std::string_view> comps;
  cleanComponents(path, absolute, comps);
  DString out;
  if (comps.empty()) {
    // "/" is its own parent; the parent of "." is "..".
    out.append(absolute ? "/" : "..");
  } else if (comps.back() == "..") {
    // Removing a final ".." would lead down instead of up, so the parent of ".." is "../..".
    joinComponents(out, absolute, comps);
    out.append("/..");
  } else {
    comps.pop_back();
    joinComponents(out, absolute, comps);
  }
  return fromDString(out);
}

String pathBaseName(const char* path, const char* suffix) {
  bool absolute;
  std::vector<std::string_view> comps;
  cleanComponents(path, absolute, comps);
  if (comps.empty()) return String(absolute ? "/" : ".");
  std::string_view last = comps.back();
  if (last == "..") return String(".");
  int len = int(last.size());
  int sufLen = strLen(suffix);
  String base = strDup(last.data(), len);
  // The strict comparison keeps a name that equals the suffix, so "report.txt" without
  // "report.txt" does not become empty.
  if (sufLen > 0 && len > sufLen && strEndsWithNoCase(base, suffix))
    base.data()[len - sufLen] = '\0';
  return base;
}

void pathJoin(DString& out, const char* dir, const char* name, bool keepAbsolute) {
  if (!name) name = "";
  // Cleared before `dir` and `name` are read, so neither may point into `out`.
  out.clear();
  if (keepAbsolute && name[0] == '/') {
    out.append(name);
    return;
  }
  out.append(dir);
  int len = out.length();
  if (len == 0 || out.get()[len - 1] != '/') out.append("/");
  out.append(pathSkipSlashes(name));
}

bool pathNextPrefix(const char*& p, DString& prefix) {
  while (*p == '/') p++;
  if (!*p) return false;
  const char* start = p;
  while (*p && *p != '/') p++;
  prefix.append("/");
  prefix.append(start, int(p - start));
  return true;
}

void makeAbsolutePath(String& out, const char* path) {
  const char* given = path ? path : "";
  DString work;
  if (!isAbsolutePath(given)) {
    String cwd;
    getCwd(cwd);
    pathJoin(work, cwd, given);
  } else {
    work.append(given);
  }
  String current = pathClean(work.c_str());

  // Counted across restarts, so a link that leads back to itself ends with ELOOP.
  int replacements = 0;
  bool restart = true;
  while (restart) {
    restart = false;
    const char* p = current.c_str();
    DString prefix;
    while (pathNextPrefix(p, prefix)) {
      struct stat st;
      // lstat looks at the link itself, where stat would follow it.
      if (lstat(prefix.c_str(), &st) != 0) throw SystemExceptionFmt("realpath(%s)", errno, given);
      if (S_ISLNK(st.st_mode)) {
        if (++replacements > 20) throw SystemExceptionFmt("realpath(%s)", ELOOP, given);
        char target[4096];
        ssize_t n = readlink(prefix.c_str(), target, sizeof(target));
        if (n < 0) throw SystemExceptionFmt("realpath(%s)", errno, given);
        // readlink adds no NUL and cuts long targets silently. A full buffer may be a cut one, and
        // would leave no room for the terminator.
        if (size_t(n) >= sizeof(target)) throw SystemExceptionFmt("realpath(%s)", EIO, given);
        target[n] = '\0';
        DString next;
        if (target[0] == '/') {
          next.append(target);
        } else {
          String linkDir = pathDirName(prefix.c_str());
          pathJoin(next, linkDir, target);
        }
        // `p` points just past the link, into the text of `current`, so the rest must be copied
        // before `current` is replaced. With /r/rel -> d/e, "/r/rel/f" becomes "/r/d/e" plus "/f".
        next.append(p);
        current = pathClean(next.c_str());
        // The target may itself contain links, so the walk begins again at the root.
        restart = true;
        break;
      }
      bool more = *pathSkipSlashes(p) != '\0';
      if (more && !S_ISDIR(st.st_mode)) throw SystemExceptionFmt("realpath(%s)", ENOTDIR, given);
    }
  }
  // `out` is written only on success, so an exception leaves it unchanged.
  out = std::move(current);
}

}  // namespace plat
