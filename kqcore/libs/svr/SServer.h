// What the desktop reports to the RFB server, and what the core asks of it.
#pragma once

#include <cstdint>

#include "kqcore/base/rfb/Rect.h"

namespace io {
class Io;
}
namespace plat {
class Exception;
}
namespace rfb {
class ConnClose;
class Cursor;
class PixelBuffer;
struct UpdateInfo;
}  // namespace rfb

namespace svr {

class SServer {
 public:
  virtual ~SServer() = default;

  // The desktop's framebuffer changed; null: it has none. The buffer stays
  // the desktop's and is valid until the next call.
  virtual void setPixelBuffer(rfb::PixelBuffer* pb) = 0;
  virtual void setColourMapEntries(uint32_t first, uint32_t count) = 0;
  virtual void serverCutText(uint32_t length, const char* text) = 0;
  virtual void bell() = 0;
  // Some connection has a non-empty requested region.
  virtual bool clientsWantUpdates() = 0;
  // Closes every connection with the exception's text and type, reason 7.
  virtual void closeAllClients(const plat::Exception& e) = 0;
  virtual void closeAllClients(const rfb::ConnClose& reason) = 0;
  virtual void addUpdate(const rfb::UpdateInfo& update) = 0;
  // Every change up to the desktop's syncUpdates(id) has been added.
  virtual void updatesSynced(uint32_t id) = 0;
  // The server keeps a copy; null: no cursor.
  virtual void setCursor(rfb::Cursor* cursor) = 0;
  virtual void setCursorPos(const rfb::Point& pos) = 0;
  virtual void setName(const char* name) = 0;
  // Input from the local keyboard or mouse.
  virtual void localInputDetected() = 0;
  // A new viewer transport.
  virtual void addClient(io::Io* io) = 0;
};

}  // namespace svr
