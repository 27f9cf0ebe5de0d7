/*
 * Keeps the list of a screen's monitors and the id of the one chosen for capture, and writes both
 * as a byte message. refresh reads the screen size and the monitors from the X server and passes
 * them to update, which stores them and drops a choice that no longer holds. select sets the
 * choice by id, and area turns it into a rectangle clipped to the screen. An empty id stands for
 * the whole screen.
 */
#include "kqcore/libs/xagent/MonitorCapture.h"

#include <X11/extensions/Xrandr.h>

#include <algorithm>

#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "kqcore/libs/xagent/XSelection.h"

namespace xagent {

static plat::LogSrc vlog("MonitorCapture");

namespace {

// A record's count and text lengths are one byte each.
constexpr size_t kMaxMonitors = 255;
constexpr size_t kMaxText = 255;

// No zero byte, and no sequence cut by the one-byte length.
void fitText(std::string& t) {
  // Zero bytes go before the cut, so that the 255 bytes are counted on the text that stays.
  t.erase(std::remove(t.begin(), t.end(), '\0'), t.end());
  t.resize(XSelection::utf8Prefix(t, kMaxText));
}

}  // namespace

void MonitorCapture::refresh(Display* dpy, Window root, bool randrMonitors) {
  Window rootRet;
  int x, y;
  unsigned int w = 0, h = 0, border, depth;
  XGetGeometry(dpy, root, &rootRet, &x, &y, &w, &h, &border, &depth);
  std::vector<Monitor> list;
  // Without RandR monitors the list stays empty, and update then clears any choice.
  if (randrMonitors) {
    int n = 0;
    XRRMonitorInfo* mons = XRRGetMonitors(dpy, root, True, &n);
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy, root);
    for (int i = 0; i < n; i++) {
      const XRRMonitorInfo& m = mons[i];
      Monitor mon;
      mon.primary = m.primary;
      mon.automatic = m.automatic;
      // Right and bottom are exclusive: 1920 pixels from x 1920 give 1920 to 3840.
      mon.rect = rfb::Rect(m.x, m.y, m.x + m.width, m.y + m.height);
      if (char* name = XGetAtomName(dpy, m.name)) {
        mon.id = name;
        XFree(name);
      }
      // Without resources the monitor is still listed, with no output names.
      for (int o = 0; res && o < m.noutput; o++) {
        XRROutputInfo* info = XRRGetOutputInfo(dpy, res, m.outputs[o]);
        if (!info) continue;
        if (!mon.outputs.empty()) mon.outputs += ",";
        mon.outputs.append(info->name, size_t(info->nameLen));
        XRRFreeOutputInfo(info);
      }
      list.push_back(std::move(mon));
    }
    if (res) XRRFreeScreenResources(res);
    if (mons) XRRFreeMonitors(mons);
  }
  update(rfb::Rect(0, 0, int(w), int(h)), std::move(list));
}

void MonitorCapture::update(const rfb::Rect& screen, std::vector<Monitor> monitors) {
  screen_ = screen;
  if (monitors.size() > kMaxMonitors) monitors.resize(kMaxMonitors);
  // Texts are fitted before the lookup below, because current_ was copied from a fitted id.
  for (Monitor& m : monitors) {
    fitText(m.id);
    fitText(m.outputs);
  }
  monitors_ = std::move(monitors);
  if (current_.empty()) return;
  const Monitor* m = find(current_);
  if (!m) {
    vlog.info("Monitor '%s' is gone: capturing the whole screen", current_.c_str());
    current_.clear();
  } else if (m->rect.intersect(screen_).isEmpty()) {
    vlog.info("Monitor '%s' left the screen: capturing the whole screen", current_.c_str());
    current_.clear();
  }
}

const MonitorCapture::Monitor* MonitorCapture::find(const std::string& id) const {
  // A monitor whose name could not be read has an empty id and must not match "no choice".
  if (id.empty()) return nullptr;
  for (const Monitor& m : monitors_)
    if (m.id == id) return &m;
  return nullptr;
}

MonitorCapture::Selected MonitorCapture::select(const std::string& id) {
  if (id.empty()) {
    current_.clear();
    return Selected::kWholeScreen;
  }
  const Monitor* m = find(id);
  // A refused id leaves the earlier choice in place.
  if (!m || m->rect.intersect(screen_).isEmpty()) return Selected::kUnknown;
  current_ = m->id;
  return Selected::kMonitor;
}

rfb::Rect MonitorCapture::area() const {
  const Monitor* m = find(current_);
  // A monitor from x 1000 to 3000 on a screen 1920 wide gives 1000 to 1920.
  return m ? m->rect.intersect(screen_) : screen_;
}

// Record: primary, automatic, reserved, 0, index, rectangle, id, outputs,
// an empty text.
std::vector<uint8_t> MonitorCapture::message() const {
  rdr::MemOutStream os;
  // The count fits one byte because update cuts the list to kMaxMonitors.
  os.writeU8(uint8_t(monitors_.size()));
  for (size_t i = 0; i < monitors_.size(); i++) {
    const Monitor& m = monitors_[i];
    os.writeU8(m.primary ? 1 : 0);
    os.writeU8(m.automatic ? 1 : 0);
    os.writeU8(0);
    os.writeU8(0);
    os.writeU32(uint32_t(i));
    for (int v : {m.rect.tl.x, m.rect.tl.y, m.rect.br.x, m.rect.br.y}) os.writeS32(v);
    os.writeString8(m.id.c_str());
    os.writeString8(m.outputs.c_str());
    os.writeString8("");
  }
  // No fixed monitor: the server's viewers may choose.
  os.writeString8("");
  // Empty while the whole screen is captured.
  os.writeString8(current_.c_str());
  return std::vector<uint8_t>(os.data(), os.data() + os.length());
}

}  // namespace xagent
