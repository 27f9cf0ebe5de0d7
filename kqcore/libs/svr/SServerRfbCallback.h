// The server core's hooks into the RFB server.
#pragma once

namespace svr {

class SConn;
class SServerRfb;

class SServerRfbCallback {
 public:
  // May throw rfb::ConnClose to refuse the connection.
  virtual void connectionStarting(SConn* conn) = 0;
  virtual void pixelBufferChanged(SServerRfb* server) = 0;
  virtual ~SServerRfbCallback() = default;
};

}  // namespace svr
