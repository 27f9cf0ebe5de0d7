/*
 * Parses the server's MonitorSelect payloads and builds the viewer's two requests. parse() reads
 * the kind byte first, fills just the fields that kind carries and leaves the others at their
 * defaults. The payload must be used up exactly.
 */
#include "tools/refviewer/MonitorSelectMsg.h"

#include "tools/refviewer/PayloadReader.h"
#include "tools/refviewer/ViewerError.h"

namespace refviewer {

namespace {

// Only 0 and 1 are accepted, so a misaligned payload tends to fail here early.
bool flag(PayloadReader& r) {
  uint8_t v = r.u8();
  if (v > 1) throw ViewerError(ViewerError::Kind::Protocol, "MonitorSelect flag not 0 or 1");
  return v == 1;
}

}  // namespace

MonitorSelectMsg MonitorSelectMsg::parse(const std::string& payload) {
  PayloadReader r(payload, "MonitorSelect");
  MonitorSelectMsg m;
  m.kind = r.u8();
  switch (m.kind) {
    case kList: {
      int n = r.u8();
      for (int i = 0; i < n; i++) {
        MonitorRecord rec;
        rec.flag1 = flag(r);
        rec.flag2 = flag(r);
        // This byte is not kept, but must be read so that the following fields line up.
        r.u8();
        rec.flag3 = flag(r);
        rec.value = r.u32();
        // Coordinates are signed: 0xFFFFFFFF becomes -1.
        rec.x1 = int32_t(r.u32());
        rec.y1 = int32_t(r.u32());
        rec.x2 = int32_t(r.u32());
        rec.y2 = int32_t(r.u32());
        rec.id = r.string8();
        rec.name = r.string8();
        rec.third = r.string8();
        m.monitors.push_back(rec);
      }
      m.id = r.string8();
      m.allowed = flag(r);
      break;
    }
    case kAllowed:
      m.allowed = flag(r);
      break;
    case kStatus:
      m.status = r.u8();
      break;
    case kSelected:
      m.id = r.string8();
      break;
    default:
      throw ViewerError(ViewerError::Kind::Protocol,
                        "unknown MonitorSelect sub-message " + std::to_string(m.kind));
  }
  if (!r.atEnd()) throw ViewerError(ViewerError::Kind::Protocol, "MonitorSelect message too long");
  return m;
}

std::string MonitorSelectMsg::select(const std::string& id) {
  // Sub-message byte 0, a one-byte length, then the id; an empty id gives 00 00.
  return std::string(1, '\0') + char(id.size()) + id;
}

std::string MonitorSelectMsg::requestList() {
  return std::string(1, '\1');
}

}  // namespace refviewer
