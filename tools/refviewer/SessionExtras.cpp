/*
 * Parses the two options, turns extension payloads into printable lines, and runs the exchange
 * with the server. The run asks for an update, sends its requests once that update has ended, then
 * asks for a second one and reads on until it has come and a wanted record answer is there. One
 * deadline covers the whole run.
 */
#include "tools/refviewer/SessionExtras.h"

#include <algorithm>
#include <cstdlib>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/Time.h"
#include "tools/refviewer/Viewer.h"

namespace refviewer {

namespace {

constexpr const char* kFloor = "FloorControl_v2";
constexpr const char* kRecord = "ScreenRecord";

std::string flag(char c) {
  return c ? "1" : "0";
}

}  // namespace

bool SessionExtrasOptions::parseOption(const std::string& arg, const std::string& value, bool* ok) {
  if (arg == "-floor") {
    *ok = value == "take" || value == "give";
    // Also set for a bad value, so the field means something only when *ok is true.
    floor = value == "take";
    return true;
  }
  if (arg == "-recordask") {
    char* end = nullptr;
    // The end pointer must reach the terminator, so "3x" is refused, as is 65536, which does not
    // fit the 16-bit field of the request.
    long n = std::strtol(value.c_str(), &end, 10);
    *ok = !value.empty() && *end == 0 && n >= 0 && n <= 65535;
    recordAskSeconds = uint16_t(*ok ? n : 0);
    return true;
  }
  return false;
}

std::vector<std::string> SessionExtrasOptions::extensions() const {
  std::vector<std::string> names;
  // ScreenRecord is left out here because runSessionExtras enables it later.
  if (floor) names.push_back(kFloor);
  return names;
}

std::string describeExtrasMessage(const std::string& name, const std::string& payload) {
  const std::string& p = payload;
  if (name == kFloor && p.size() == 2) return "floor " + flag(p[0]) + " " + flag(p[1]);
  if (name != kRecord || p.empty()) return {};
  // The first byte picks the form and the length must match it exactly; anything else gives an
  // empty line, which the caller passes over.
  if (p[0] == 0 && p.size() == 3) return "record permission " + flag(p[1]) + " " + flag(p[2]);
  if (p[0] == 1 && p.size() == 4)
    return "record answer " + flag(p[1]) + " " + flag(p[2]) + " " + flag(p[3]);
  if (p[0] == 2 && p.size() == 1) return "record stop";
  return {};
}

int runSessionExtras(Viewer& viewer, const SessionExtrasOptions& options, int timeoutMs,
                     FILE* out) {
  // Asked for after the handshake, so that the permission comes as a message.
  if (options.recordAskSeconds) viewer.enableExtension(kRecord, true);
  plat::Time deadline = plat::getMonoTime() + plat::Time(timeoutMs) * plat::kTimeUnitsPerMs;
  int floorRequests = 0, recordRequests = 0;
  bool sent = false, answered = false, timedOut = false;
  // The update that follows the requests: what they changed has come by then.
  int settledAt = -1;
  viewer.requestUpdate(false);
  for (;;) {
    plat::Time left = (deadline - plat::getMonoTime()) / plat::kTimeUnitsPerMs;
    if (left <= 0) {
      timedOut = true;
      break;
    }
    // Each message gets what is left of the common deadline, so a steady flow of messages cannot
    // stretch the run.
    viewer.setTimeoutMs(int(left));
    ServerMsg msg;
    try {
      msg = viewer.processMessage();
    } catch (plat::TimedOut&) {
      timedOut = true;
      break;
    }
    auto& kept = viewer.extensionMessages();
    for (const auto& m : kept) {
      std::string line = describeExtrasMessage(m.name, m.payload);
      if (line.empty()) continue;
      fprintf(out, "%s\n", line.c_str());
      if (line.rfind("record answer", 0) == 0) answered = true;
    }
    // The list belongs to the viewer and is kept between rounds: without this the same lines would
    // be printed again. Messages of other extensions stay in it.
    std::erase_if(kept, [](const Viewer::ExtensionMessage& m) {
      return m.name == kFloor || m.name == kRecord;
    });
    if (msg == ServerMsg::UpdateEnd && !sent) {
      sent = true;
      if (options.floor) {
        viewer.sendExtensionMsg(kFloor, std::string(1, *options.floor ? 1 : 0));
        floorRequests++;
      }
      if (options.recordAskSeconds) {
        uint16_t s = *options.recordAskSeconds;
        // Kind 2, then the seconds with the high byte first: 300 is sent as 2, 1, 0x2c.
        viewer.sendExtensionMsg(kRecord, std::string{2, char(s >> 8), char(s & 0xff)});
        recordRequests++;
      }
      // With one update counted at this point, the loop goes on until the count is two.
      settledAt = viewer.stats().updates + 1;
      viewer.requestUpdate(Rect{0, 0, 1, 1}, false);
      continue;
    }
    if (sent && viewer.stats().updates >= settledAt && (!options.recordAskSeconds || answered))
      break;
  }
  // Printed after a timeout as well, and the result is 0 either way, so the text is what tells the
  // two endings apart.
  fprintf(out, "session extras: floor requests %d, record requests %d%s\n", floorRequests,
          recordRequests, timedOut ? ", timed out" : "");
  return 0;
}

}  // namespace refviewer
