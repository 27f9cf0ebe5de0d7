// The owner's hooks of an RFB connection.
#pragma once

#include <cstdint>

namespace plat {
class Exception;
}

namespace rfb {

class ConnClose;
class Connection;

class ConnCallback {
 public:
  virtual void versionAgreed(Connection* conn) = 0;
  virtual void authenticated(Connection* conn) = 0;
  virtual void closing(Connection* conn, const ConnClose& received) = 0;
  virtual void sync(Connection* conn, uint32_t id, bool reply) = 0;
  virtual void clientCutText(Connection* conn, int length, const char* utf8) = 0;
  // Builds the close reason for an exception (or a received close).
  virtual void translateError(ConnClose& out, const plat::Exception& e) = 0;
  virtual ~ConnCallback() = default;
};

}  // namespace rfb
