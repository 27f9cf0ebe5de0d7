// "UserAgent": each side sends its user-agent text (one U8-length string);
// the peer's is kept as the connection's peer user agent.
#pragma once

#include "kqcore/base/plat/String.h"
#include "kqcore/libs/rfb/Extension.h"

namespace plat {
class LogSrc;
}

namespace rfb {

class UserAgentExt : public Extension {
 public:
  explicit UserAgentExt(plat::LogSrc* log) : log(log) {}
  // The server's one, logging on "SServerRfb".
  static UserAgentExt& serverInstance();

  const char* getName() override { return "UserAgent"; }
  bool processMsg(rdr::InStream& is, Connection* conn) override;
  void init(Connection* conn, bool start) override;

  // This side's text: the start-up sets the HTTP client's User-Agent here
  // (the HTTP library lies beside this one, not below).
  void setText(const char* text) { ownText = plat::String(text); }

 private:
  plat::LogSrc* log;
  plat::String ownText;
};

}  // namespace rfb
