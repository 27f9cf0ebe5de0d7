/*
 * Joins the server end of a cipher suite to its connection: key exchange calls go on to the cipher
 * core, and the writer the core asks for comes from the connection's current protocol object.
 */
#include "kqcore/libs/rfb/SCipher.h"

#include "kqcore/base/plat/Exception.h"
#include "kqcore/libs/rfb/SConnection.h"
#include "kqcore/libs/rfb/SMsgWriter.h"

namespace rfb {

SCipher::SCipher(CipherSuite s, SConnection* c)
    : suite(s), conn(c), core(s, 1, this), name(cipherSuiteName(s)) {}

SCipher::~SCipher() = default;

const char* SCipher::getSecurityText() {
  securityText = cipherSuiteSecurityText(suite);
  return securityText.c_str();
}

void SCipher::setCookies(int clientLen, const unsigned char* client, int serverLen,
                         const unsigned char* server, const std::vector<PskEntry>&,
                         const plat::MBuf<unsigned char>& record) {
  // The core takes the server's cookie first, the reverse of this method's parameters.
  core.setCookies(plat::MBuf<unsigned char>(server, serverLen, true),
                  plat::MBuf<unsigned char>(client, clientLen, true), record);
}

// Refuses the message unless a suite with an exchange step overrides this.
bool SCipher::processSecExchange(rdr::InStream&) {
  throw plat::ProtocolError("Unexpected SecExchange message");
}

void SCipher::checkIncomingLevel(int level) {
  if (level != core.getIncomingLevel()) throw plat::ProtocolError("level not defined");
}

// The protocol object's writer: the connection's own answers only from
// initialisation on.
MsgWriter* SCipher::getWriter() {
  SProto* proto = conn->getSProto();
  return proto ? proto->getWriter() : nullptr;
}

void SCipher::completeKeyExchange() {
  core.completeKeyExchange(nullptr);
  // The keys change first, so that whatever the protocol object writes on completion already uses
  // them.
  if (SProto* proto = conn->getSProto()) proto->securityComplete();
}

}  // namespace rfb
