// What the SSO security types and the authentication method see of single
// sign-on: a factory that names its packages and makes one acceptor per
// attempt, and the acceptor, which names the service principal the viewer
// should ask for and takes the viewer's tokens until it yields a session.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/plat/String.h"

namespace kqauth {
class SConn;
class SSession;
}  // namespace kqauth

namespace sso {

class Acceptor {
 public:
  virtual ~Acceptor() = default;
  // The service principal name; null for none.
  virtual plat::String principal() = 0;
  // A session once the context is complete, else null; `reply` receives
  // the reply token (possibly empty) either way.
  virtual std::unique_ptr<kqauth::SSession> processToken(uint32_t length, const uint8_t* token,
                                                         plat::MBuf<unsigned char>& reply) = 0;
};

class AcceptorFactory {
 public:
  virtual ~AcceptorFactory() = default;
  virtual std::vector<plat::String> packages() = 0;
  // Throws for a package it does not know or cannot set up.
  virtual std::unique_ptr<Acceptor> createAcceptor(kqauth::SConn* conn, const char* package) = 0;
};

// The longest reply token the wire's 16-bit length can carry: 0xFFFF means
// failure.
constexpr int kMaxReplyToken = 0xFFFE;

}  // namespace sso

namespace sso {

// The acceptor's processToken, refusing (throwing) a reply the wire cannot
// carry.
std::unique_ptr<kqauth::SSession> acceptWireToken(Acceptor& acceptor, int length,
                                                  const uint8_t* token,
                                                  plat::MBuf<unsigned char>& reply);
// kqauth::AuthDenied for a session that is not authorised.
void requireAuthorised(const kqauth::SSession& session);

}  // namespace sso
