// Which part of the screen the agent captures: the whole screen, or one of
// the RandR monitors that the server asked for with "setMonitor". A
// monitor's id is its RandR name, which stays while the monitor exists.
// The captured area is the monitor's rectangle within the screen; a
// selected monitor that goes away, or leaves the screen, gives the whole
// screen back.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kqcore/base/rfb/Region.h"

namespace xagent {

class MonitorCapture {
 public:
  struct Monitor {
    bool primary = false;
    bool automatic = false;
    rfb::Rect rect;
    std::string id;
    // The names of the monitor's outputs, comma-separated.
    std::string outputs;
  };

  enum class Selected { kWholeScreen, kMonitor, kUnknown };

  // Reads the screen's size and, with RandR monitors, the monitors.
  void refresh(Display* dpy, Window root, bool randrMonitors);
  // The same from a list already read (ids and outputs are cut to what a
  // record carries).
  void update(const rfb::Rect& screen, std::vector<Monitor> monitors);

  // An empty id asks for the whole screen. An id that names no monitor on
  // the screen changes nothing.
  Selected select(const std::string& id);

  const rfb::Rect& screen() const { return screen_; }
  const std::vector<Monitor>& monitors() const { return monitors_; }
  // Empty while the whole screen is captured.
  const std::string& current() const { return current_; }
  // The captured part of the screen, in screen coordinates.
  rfb::Rect area() const;

  // The body of "monitorsUpdated": the records, no fixed monitor, the
  // current one.
  std::vector<uint8_t> message() const;

 private:
  const Monitor* find(const std::string& id) const;

  rfb::Rect screen_;
  std::vector<Monitor> monitors_;
  std::string current_;
};

}  // namespace xagent
