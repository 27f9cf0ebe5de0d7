/*
 * Binds one function from the first candidate library that exports it. The constructor splits the
 * library list into file names and hands them one by one to tryLoad, which opens the file and
 * looks up the symbol names in order. The first success ends the search with the library left
 * open; after a failure the object is unbound.
 */
#include "kqcore/base/plat/DynamicFn.h"

#include <cstring>
#include <string>

#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/Mutex.h"
#include "kqcore/base/plat/String.h"

namespace plat {

namespace {

// Function-local statics: bound functions are first used from other files'
// static initialisers.
LogSrc& dynamicFnLog() {
  static LogSrc* src = new LogSrc("DynamicFn");
  return *src;
}
// Made during static initialisation as well: a source created after `Log`
// was applied would have no routes.
[[maybe_unused]] LogSrc& dynamicFnLogAtStart = dynamicFnLog();

Mutex& searchMutex() {
  // Allocated once and not destroyed, so it stays usable during static destruction.
  static Mutex* m = new Mutex;
  return *m;
}

}  // namespace

DynamicFn::DynamicFn(const char* libs, const char* symbols, bool plainNames) {
  if (!libs || !symbols) return;
  std::string all(libs);
  size_t pos = 0;
  while (pos <= all.size()) {
    // With plain names "[" is an ordinary character. Otherwise, in "pam[0,1],z", stop is 3, the
    // versions are "0,1" and next becomes 9, where "z" starts.
    size_t stop = all.find_first_of(plainNames ? "," : ",[", pos);
    if (stop == std::string::npos) stop = all.size();
    std::string name = all.substr(pos, stop - pos);
    std::string versions;
    bool hasVersions = false;
    size_t next = stop + 1;
    if (stop < all.size() && all[stop] == '[') {
      size_t close = all.find(']', stop + 1);
      if (close == std::string::npos) close = all.size();
      versions = all.substr(stop + 1, close - stop - 1);
      hasVersions = true;
      size_t comma = all.find(',', close);
      // Searching from the bracket skips the commas between versions. Without a further comma,
      // size + 1 ends the loop.
      next = comma == std::string::npos ? all.size() + 1 : comma + 1;
    }
    pos = next;
    if (name.empty()) continue;

    if (plainNames || name.find('/') != std::string::npos) {
      if (tryLoad(name.c_str(), symbols)) return;
    } else if (hasVersions) {
      size_t v = 0;
      while (v <= versions.size()) {
        size_t comma = versions.find(',', v);
        if (comma == std::string::npos) comma = versions.size();
        std::string file = "lib" + name + ".so." + versions.substr(v, comma - v);
        if (tryLoad(file.c_str(), symbols)) return;
        v = comma + 1;
      }
    } else {
      std::string file = "lib" + name + ".so";
      if (tryLoad(file.c_str(), symbols)) return;
    }
  }
}

bool DynamicFn::tryLoad(const char* file, const char* symbols) {
  Lock lock(searchMutex());
  // Drops what an earlier candidate left, so that the library and address belong together.
  lib_.close();
  fn_ = nullptr;
  if (!lib_.open(file)) {
    dynamicFnLog().verbose(" [DynFnOpen(%s) failed]", file);
    return false;
  }
  // strTok works on a writable buffer, so the caller's list is copied for each candidate.
  String copy(symbols);
  char* cursor = copy.data();
  while (char* name = strTok(&cursor, ',')) {
    if (!*name) continue;
    if (void* p = lib_.getSymbol(name)) {
      fn_ = p;
      dynamicFnLog().verbose("found '%s' in '%s'", name, file);
      return true;
    }
    dynamicFnLog().verbose("  [DynFnFind(%s) failed]", name);
  }
  lib_.close();
  return false;
}

DynamicFnLoadFailed::DynamicFnLoadFailed(const char* libs, const char* function)
    : Exception(0, "Function %s not found in %s library", function ? function : "",
                libs ? libs : "") {
  setType("DynamicFnLoadFailed");
}

}  // namespace plat
