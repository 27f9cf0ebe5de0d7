// Test helper: an acceptor factory whose acceptors follow a script, one
// step per token: a reply, a session (authorised or not), or a failure of
// a given type.
#pragma once

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "kqcore/base/rfb/ConnClose.h"
#include "kqcore/libs/kqauth/SSession.h"
#include "libs/sso/Acceptor.h"

namespace sso::test {

struct TokenStep {
  int replyBytes = 0;
  // Empty: no session yet.
  std::string sessionUser;
  bool authorised = true;
  // The token fails with this type ("": a retryable failure).
  bool fails = false;
  std::string failType;
};

// A reply and no session yet; a session (after a reply); a failure.
inline TokenStep replyStep(int bytes) {
  TokenStep s;
  s.replyBytes = bytes;
  return s;
}
inline TokenStep sessionStep(const std::string& user, int bytes = 0, bool authorised = true) {
  TokenStep s = replyStep(bytes);
  s.sessionUser = user;
  s.authorised = authorised;
  return s;
}
inline TokenStep failStep(const std::string& type) {
  TokenStep s;
  s.fails = true;
  s.failType = type;
  return s;
}

class ScriptedFactory : public AcceptorFactory {
 public:
  class Scripted : public Acceptor {
   public:
    explicit Scripted(ScriptedFactory* f) : f_(f) {}
    plat::String principal() override { return plat::String("HOST/test"); }
    std::unique_ptr<kqauth::SSession> processToken(uint32_t length, const uint8_t*,
                                                   plat::MBuf<unsigned char>& reply) override {
      f_->tokens.push_back(int(length));
      TokenStep s = f_->steps.empty() ? TokenStep{} : f_->steps.front();
      if (!f_->steps.empty()) f_->steps.pop_front();
      if (s.fails) {
        if (s.failType.empty()) throw plat::Exception("Token OID not negotiated");
        throw rfb::ConnClose("refused", s.failType.c_str(), rfb::ConnClose::kRefused);
      }
      reply = plat::MBuf<unsigned char>(s.replyBytes);
      for (int i = 0; i < s.replyBytes; i++) reply.data()[i] = uint8_t(i);
      if (s.sessionUser.empty()) return nullptr;
      return std::make_unique<kqauth::SSessionWithPerms>(
          s.sessionUser.c_str(), "SingleSignOn", kqauth::Permissions(s.authorised ? "d" : ""));
    }

   private:
    ScriptedFactory* f_;
  };

  std::vector<plat::String> packages() override { return {plat::String("Kerberos")}; }
  std::unique_ptr<Acceptor> createAcceptor(kqauth::SConn*, const char* package) override {
    created++;
    if (std::strcmp(package, "Kerberos") != 0) throw plat::Exception("Unknown package");
    return std::make_unique<Scripted>(this);
  }

  std::deque<TokenStep> steps;
  std::vector<int> tokens;
  int created = 0;
};

inline std::string be16(int v) {
  return {char(v >> 8), char(v & 0xFF)};
}

inline std::string str8(const std::string& s) {
  return std::string(1, char(s.size())) + s;
}

inline std::string attempt(const std::string& package, const std::string& principal) {
  return str8(package) + std::string(1, '\0') + str8(principal);
}

// A reply of n bytes on the wire.
inline std::string replyOf(int n) {
  std::string r = be16(n);
  for (int i = 0; i < n; i++) r.push_back(char(uint8_t(i)));
  return r;
}

}  // namespace sso::test
