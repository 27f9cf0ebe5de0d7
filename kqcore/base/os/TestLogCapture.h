// Test helper: a log destination that keeps every message routed to it, and
// routing of chosen sources to it through the `Log` parameter.
#pragma once

#include <string>
#include <vector>

#include "kqcore/base/plat/LogDest.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/Mutex.h"
#include "kqcore/base/plat/TypedParameters.h"

namespace os {

class TestLogCapture : public plat::LogDest {
 public:
  // One process-wide destination named "oscap".
  static TestLogCapture& instance() {
    static TestLogCapture* cap = new TestLogCapture;
    return *cap;
  }

  // Routes `logParam` (e.g. "LaunchProcess:oscap:100") and forgets earlier
  // lines; the destructor of the guard removes the route.
  class Route {
   public:
    explicit Route(const char* logParam) {
      instance().clear();
      plat::LogSrc::logParam().setParam(logParam, 10);
    }
    ~Route() { plat::LogSrc::logParam().unsetParam(10, true); }
    Route(const Route&) = delete;
    Route& operator=(const Route&) = delete;
  };

  void write(int, const char* src, const char* text) override {
    plat::Lock l(mutex_);
    lines_.push_back(std::string(src) + ": " + text);
  }

  std::vector<std::string> lines() {
    plat::Lock l(mutex_);
    return lines_;
  }
  void clear() {
    plat::Lock l(mutex_);
    lines_.clear();
  }
  // Lines holding `fragment`.
  int count(const std::string& fragment) {
    int n = 0;
    for (const std::string& l : lines())
      if (l.find(fragment) != std::string::npos) n++;
    return n;
  }

 private:
  TestLogCapture() : LogDest("oscap") {}

  plat::Mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace os
