// The messages common to both directions: extension enabling, extension
// messages, Close and Sync. How a message begins and ends is the version's.
#pragma once

#include <cstdint>

namespace plat {
class Exception;
}
namespace rdr {
class OutStream;
}

namespace rfb {

class ConnClose;
class Connection;

class MsgWriter {
 public:
  MsgWriter(Connection* conn, rdr::OutStream* os) : conn(conn), os(os) {}
  MsgWriter(const MsgWriter&) = delete;
  MsgWriter& operator=(const MsgWriter&) = delete;
  virtual ~MsgWriter() = default;
  virtual void writeEnableExtension(const char* name, bool enabled);
  // Writes type and name; the caller writes the payload and calls endMsg.
  virtual rdr::OutStream* startExtensionMsg(const char* name);
  virtual int maxExtensionPayload(const char* name);
  virtual void writeClose(const ConnClose& reason);
  virtual void writeSync(uint32_t id, bool reply);
  virtual rdr::OutStream* startMsg(int type) = 0;
  virtual void endMsg(bool flush) = 0;

  Connection* getConnection() const noexcept { return conn; }

 protected:
  Connection* conn;
  rdr::OutStream* os;
};

// "write: %s" with the "[%s] " type prefix, for extensions that send from
// their own callbacks: at info when the viewer has gone (reset, broken pipe,
// end of stream, transport shut down), else at error.
void logWriteError(const plat::Exception& e);

}  // namespace rfb
