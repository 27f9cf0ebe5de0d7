// What an authentication method, a security type or a verifier may ask of the
// connection it works for.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kqcore/base/io/Io.h"
#include "kqcore/base/plat/String.h"

namespace plat {
class Exception;
}
namespace rdr {
class InStream;
class OutStream;
}  // namespace rdr
namespace rfb {
class ConnClose;
}

namespace kqauth {

class SSession;

class SConn {
 public:
  // Back-end names the current step may use.
  virtual const std::vector<plat::String>& backends() = 0;
  virtual int reservedAttribute() = 0;
  virtual const io::IoFlag& getIoFlags() = 0;
  virtual io::Io* getIo() = 0;
  // The session of earlier steps, or null.
  virtual SSession* getSession() = 0;
  virtual void authClose(const rfb::ConnClose& reason) = 0;
  virtual void authCloseEx(const plat::Exception& e) = 0;
  // Session identifier of the cipher suite; empty when there is none.
  virtual void getSessionId(int* length, const uint8_t** data) = 0;
  virtual rdr::InStream* getInStream() = 0;
  virtual rdr::OutStream* startMsg(int type) = 0;
  virtual void endMsg(bool flush) = 0;
  // Ownership passes; null for a method that was refused.
  virtual void sessionReady(std::unique_ptr<SSession> session) = 0;
  // While suspended the connection reads nothing; resuming reads what has
  // arrived meanwhile (a check that answers later).
  virtual void suspendMsgs(bool /*suspend*/) {}
  virtual ~SConn() = default;

  bool hasIoFlag(const char* flag) { return getIoFlags().count(flag) != 0; }
};

}  // namespace kqauth
