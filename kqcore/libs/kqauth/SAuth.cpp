/*
 * Names a method by its number, and fetches the connection's input stream once at construction, so
 * conn must not be null.
 */
#include "kqcore/libs/kqauth/SAuth.h"

#include "kqcore/libs/kqauth/AuthMethod.h"
#include "kqcore/libs/kqauth/SConn.h"

namespace kqauth {

plat::String Auth::getMethodName() const {
  return authMethodName(uint32_t(method));
}

SAuth::SAuth(int method, SConn* conn) : Auth(method), conn(conn), in(conn->getInStream()) {}

}  // namespace kqauth
