/*
 * Keeps the resources in one map ordered by name, which registration fills and lookup only
 * searches.
 */
#include "kqcore/base/plat/BuiltinResources.h"

#include <map>

#include "kqcore/base/plat/String.h"

namespace plat {

namespace {

std::map<String, BuiltinResource, StringLess>& registry() {
  // Built on the first call, so a registrar in another file can run before this file's own statics
  // would be ready.
  static std::map<String, BuiltinResource, StringLess> map;
  return map;
}

}  // namespace

void registerBuiltinResource(const char* name, uint32_t size, const void* data) {
  auto& map = registry();
  auto it = map.find(name);
  if (it == map.end()) it = map.emplace(String(name), BuiltinResource{}).first;
  it->second.size = size;
  it->second.data = data;
}

BuiltinResource findBuiltinResource(const char* name) {
  auto& map = registry();
  auto it = map.find(name);
  return it == map.end() ? BuiltinResource{} : it->second;
}

}  // namespace plat
