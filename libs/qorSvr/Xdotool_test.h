// The end-to-end tests' hands on a display: xdotool run as a process to find
// windows and type into them.
#pragma once

#include <string>
#include <vector>

#include "libs/qorSvr/ServeTestSupport_test.h"

namespace qorSvr {

// Any non-zero exit gives an empty string, so callers can't tell a failed run from one that
// printed nothing.
inline std::string xdotool(const std::string& display, const std::vector<std::string>& args) {
  RunProgram run;
  run.env = {{"DISPLAY", display}};
  run.start("/usr/bin/xdotool", args);
  return run.wait(60) == 0 ? run.out() : std::string();
}

// Polls until a search prints something; empty once `seconds` run out.
inline std::string findVisibleWindow(const std::string& display, const std::string& title,
                                     int seconds = 120) {
  for (auto end = Clock::now() + std::chrono::seconds(seconds); Clock::now() < end; sleepMs(200)) {
    // The title is used as a regular expression, anchored so that "Chat" does not match "Chat -
    // Bob"; of several matches the first id is taken.
    std::string out = xdotool(display, {"search", "--onlyvisible", "--name", "^" + title + "$"});
    if (!out.empty()) return out.substr(0, out.find('\n'));
  }
  return {};
}

inline bool visibleWindowGone(const std::string& display, const std::string& title, int seconds) {
  for (auto end = Clock::now() + std::chrono::seconds(seconds); Clock::now() < end; sleepMs(200))
    if (xdotool(display, {"search", "--onlyvisible", "--name", "^" + title + "$"}).empty())
      return true;
  return false;
}

// `args` is a whole xdotool command, such as {"key", "Return"}.
inline void typeInto(const std::string& display, const std::string& window,
                     const std::vector<std::string>& args) {
  // Focus comes first, and --sync waits for it, since the second run isn't given the window.
  xdotool(display, {"windowfocus", "--sync", window});
  xdotool(display, args);
}

}  // namespace qorSvr
