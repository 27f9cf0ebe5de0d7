// A named protocol extension attached to one connection (protocols 4.1 and
// later). It receives the ExtensionMsg payloads that carry its name.
#pragma once

#include <cstdint>

namespace rdr {
class InStream;
}

namespace rfb {

class Connection;

class Extension {
 public:
  virtual ~Extension() = default;
  virtual const char* getName() = 0;
  // True once the whole payload is consumed; false: called again with the
  // same stream when more data has arrived.
  virtual bool processMsg(rdr::InStream&, Connection*) { return true; }
  virtual void writerReady(Connection*) {}
  virtual void syncReceived(Connection*, uint32_t) {}
  virtual void setEnabled(Connection*, bool) {}
  virtual void peerExtensionEnabled(Connection*, const char*, bool) {}
  // With start, reports itself ready at once.
  virtual void init(Connection* conn, bool start);
  virtual void connectionInitialised(Connection*) {}
  // A security type to offer besides the configured ones at 3.x and 4.x.
  virtual uint32_t extraSecType() { return 0; }
};

class SExtension : public Extension {};

}  // namespace rfb
