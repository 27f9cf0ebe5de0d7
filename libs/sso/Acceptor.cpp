#include "libs/sso/Acceptor.h"

#include "kqcore/libs/kqauth/AuthErrors.h"
#include "kqcore/libs/kqauth/KqauthMessages.h"
#include "kqcore/libs/kqauth/SSession.h"

namespace sso {

std::unique_ptr<kqauth::SSession> acceptWireToken(Acceptor& acceptor, int length,
                                                  const uint8_t* token,
                                                  plat::MBuf<unsigned char>& reply) {
  std::unique_ptr<kqauth::SSession> session = acceptor.processToken(uint32_t(length), token, reply);
  // The wire's length is 16 bits and 0xFFFF means failure: a longer reply
  // cannot be sent, and a cut one would be taken for something else.
  if (reply.length() > kMaxReplyToken)
    throw plat::Exception(0, "SSO reply token of %d bytes is too long to send", reply.length());
  return session;
}

void requireAuthorised(const kqauth::SSession& session) {
  if (!session.isAuthorised())
    throw kqauth::AuthDenied(kqauth::kqauthText("kqauth_error_access_denied"));
}

}  // namespace sso
