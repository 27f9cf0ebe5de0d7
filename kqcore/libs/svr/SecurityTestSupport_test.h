// Back-ends made available for the scope of a test, as the features would.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "kqcore/libs/svr/SAuthentication.h"

namespace svr::test {

class ScopedBackends {
 public:
  // Name and method pairs.
  explicit ScopedBackends(std::vector<std::pair<std::string, uint32_t>> list)
      : list_(std::move(list)) {
    for (auto& [name, method] : list_) setAuthMethodAvailability(name.c_str(), method, true);
  }
  ~ScopedBackends() {
    for (auto& b : list_) setAuthMethodAvailability(b.first.c_str(), 0, false);
  }
  ScopedBackends(const ScopedBackends&) = delete;
  ScopedBackends& operator=(const ScopedBackends&) = delete;

  // Every back-end a feature of the program registers.
  static std::vector<std::pair<std::string, uint32_t>> all() {
    return {{"TvqAuth", 1}, {"SystemAuth", 1},  {"InteractiveSystemAuth", 2}, {"Radius", 2},
            {"Duo", 2},     {"Certificate", 3}, {"SingleSignOn", 4}};
  }

 private:
  std::vector<std::pair<std::string, uint32_t>> list_;
};

}  // namespace svr::test
