// The RFB extension "Annotation": viewers place lines (message 8) and clear
// their own (message 5); the server tells each viewer its colour (3), the
// line width (4), a version (0), availability (1) and whether it may
// annotate (2).
#pragma once

#include <set>

#include "kqcore/libs/rfb/Extension.h"
#include "libs/annotation/server/SAnnotationInterface.h"

namespace annotation {

enum ViewerMsg : uint8_t {
  kMsgVersion = 0,
  kMsgAvailable = 1,
  kMsgAllowed = 2,
  kMsgColour = 3,
  kMsgWidth = 4,
  // Viewer to server.
  kMsgClear = 5,
  kMsgShapes = 8,
};

class SAnnotationExtension : public rfb::SExtension {
 public:
  static constexpr uint16_t kVersion = 2;

  explicit SAnnotationExtension(SAnnotationInterface* iface) : iface_(iface) {}

  const char* getName() override { return "Annotation"; }
  bool processMsg(rdr::InStream& in, rfb::Connection* conn) override;
  void setEnabled(rfb::Connection* conn, bool enabled) override;
  void init(rfb::Connection* conn, bool start) override;

  const std::set<rfb::Connection*>& connections() const noexcept { return conns_; }

  // One message of the type with a u8, u16 or u32 value; nothing for a
  // connection without a writer, and a write failure is only logged.
  void sendU8(rfb::Connection* conn, uint8_t type, uint8_t value);
  void sendU16(rfb::Connection* conn, uint8_t type, uint16_t value);
  void sendU32(rfb::Connection* conn, uint8_t type, uint32_t value);
  void broadcastAvailable(bool available);

 private:
  void enable(rfb::Connection* conn);

  SAnnotationInterface* iface_;
  std::set<rfb::Connection*> conns_;
};

}  // namespace annotation
