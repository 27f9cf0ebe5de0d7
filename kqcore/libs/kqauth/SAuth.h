// A server-side authentication method: one object per attempt.
#pragma once

#include "kqcore/base/plat/String.h"

namespace rdr {
class InStream;
}

namespace kqauth {

class SConn;

class Auth {
 public:
  explicit Auth(int method) : method(method) {}
  Auth(const Auth&) = delete;
  Auth& operator=(const Auth&) = delete;
  virtual ~Auth() = default;
  virtual int getMethod() const { return method; }
  virtual plat::String getMethodName() const;

 protected:
  int method;
};

class SAuth : public Auth {
 public:
  SAuth(int method, SConn* conn);
  // Called once before any message.
  virtual void start() {}
  // One auth-exchange message; false when it must be read again later.
  virtual bool processMsg() = 0;
  // A failed attempt leaves the method available.
  virtual bool allowRetry() { return false; }

  bool isDone() const noexcept { return done; }
  bool hasSucceeded() const noexcept { return succeeded; }

 protected:
  SConn* conn;
  rdr::InStream* in;
  bool done = false;
  bool succeeded = false;
};

}  // namespace kqauth
