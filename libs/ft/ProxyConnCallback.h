// What a file-transfer window connection tells its owner.
#pragma once

namespace ft {

class ProxyConn;

class ProxyConnCallback {
 public:
  // The transport has shut down. The owner deletes the connection, and may
  // do so inside this call.
  virtual void proxyConnClosed(ProxyConn* conn) = 0;

 protected:
  ~ProxyConnCallback() = default;
};

}  // namespace ft
