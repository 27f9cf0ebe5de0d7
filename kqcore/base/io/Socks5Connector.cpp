/*
 * Speaks the client side of SOCKS5 as a chain of states, where reader.stateFn names the method
 * that handles the next step. The greeting leads to the method choice, then optionally through the
 * prompt and the password exchange to the connect request, whose reply opens the tunnel. Each
 * handler sends the next message and sets the next state. Two kinds of refusal can instead restart
 * the chain once on a new connection.
 */
#include "kqcore/base/io/Socks5Connector.h"

#include <arpa/inet.h>

#include <cstring>

#include "kqcore/base/io/IpInfoMessages.h"
#include "kqcore/base/io/ProxyError.h"
#include "kqcore/base/loc/FormatArgs.h"
#include "kqcore/base/loc/Localize.h"

namespace io {

namespace {

[[maybe_unused]] const int socks5ConnectorRegistered = registerIoMessages();

}  // namespace

Socks5Connector::Socks5Connector(const char* targetHost, int targetPort, const char* proxyEndpoint,
                                 Io* proxyConnection, ProxyPasswdPrompt* prompt_)
    : ProxyTcpConnector(
          targetHost, targetPort, proxyEndpoint,
          plat::String::format("Direct TCP via SOCKS5 proxy %s",
                               proxyEndpoint ? proxyEndpoint : ""),
          loc::formatWith(LOC_TRANSLATE_RAW("io_socks5_connection_type"), proxyEndpoint).c_str(),
          proxyConnection, prompt_) {
  reader.stateFn = &Socks5Connector::readMethodSelection;
}

Socks5Connector::~Socks5Connector() {
  if (prompt) prompt->cancel(this);
}

void Socks5Connector::abortConnect() {
  if (prompt) prompt->cancel(this);
  ProxyTcpConnector::abortConnect();
}

void Socks5Connector::sendRequest() {
  // With a prompt the password can still be asked for later, and a retry exists to offer this
  // method, so both count without credentials at hand. The result is kept because retryWithAuth
  // has nothing new to offer once it is true.
  userPassOffered = (!proxyUser.empty() && !proxyPassword.empty()) || prompt || retried;
  // Version, number of methods, then the methods: 2 is username/password, 0 is no authentication.
  os->writeU8(5);
  if (userPassOffered) {
    os->writeU8(2);
    os->writeU8(2);
    os->writeU8(0);
  } else {
    os->writeU8(1);
    os->writeU8(0);
  }
  os->flush();
}

bool Socks5Connector::processReply() {
  return reader.step(this, is);
}

// On true a new connection is under way, and the caller must return without reading more of the
// old reply.
bool Socks5Connector::retryWithAuth() {
  if (userPassOffered || retried) return false;
  retried = true;
  // The new connection begins with a method choice again, whichever reply this one had reached.
  reader.stateFn = &Socks5Connector::readMethodSelection;
  reconnect();
  return true;
}

bool Socks5Connector::readMethodSelection() {
  uint8_t ver = is->readU8();
  uint8_t method = is->readU8();
  if (ver != 5) throw ProxyError(ProxyError::kBadProtocol, proxyEndpoint_, nullptr);
  switch (method) {
    case 0:
      sendConnect();
      reader.stateFn = &Socks5Connector::readConnectReply;
      return true;
    case 2:
      if (!proxyUser.empty() && !proxyPassword.empty()) {
        reader.stateFn = &Socks5Connector::sendUserPass;
        return true;
      }
      if (prompt) {
        // The user may take longer than the protocol timeout to answer; passwordProvided starts
        // the timer again.
        protocolTimer.stop();
        // Set before asking, so that an answer given from within ask() is not overwritten by the
        // waiting state.
        reader.stateFn = &Socks5Connector::waitForPrompt;
        prompt->ask(true, true, proxyEndpoint_, this);
        return true;
      }
      throw ProxyError(ProxyError::kAuthenticationRequired, proxyEndpoint_,
                       "UserPass authentication selected by proxy but no password supplied");
    // None of the offered methods suits the proxy. If username/password was already among them,
    // this falls through to the error.
    case 0xff:
      if (retryWithAuth()) return false;
      [[fallthrough]];
    default:
      throw ProxyError(ProxyError::kAuthenticationUnsupported, proxyEndpoint_, nullptr);
  }
}

// The proxy has to wait for the client here, so a single byte from it is an error. Returning false
// leaves the state waiting for passwordProvided.
bool Socks5Connector::waitForPrompt() {
  if (is->nUnread() > 0 || is->check(false, 1)) throw plat::Exception("unexpected data");
  return false;
}

void Socks5Connector::passwordProvided(const char* user, const char* password) {
  // The question is answered, so the destructor and abortConnect have nothing left to cancel.
  prompt = nullptr;
  proxyUser.assign(user ? user : "");
  proxyPassword.assign(password ? password : "");
  reader.stateFn = &Socks5Connector::sendUserPass;
  // The next step only writes, and the proxy sends nothing to trigger it, so the connection is
  // marked readable to get the reader run.
  if (proxyIo) proxyIo->markReadable();
  protocolTimer.start(kProtocolTimeoutMs);
}

bool Socks5Connector::sendUserPass() {
  const char* reason = ProxyError::kAuthenticationFailed;
  if (proxyUser.empty()) throw ProxyError(reason, proxyEndpoint_, "Username not provided");
  if (proxyPassword.empty()) throw ProxyError(reason, proxyEndpoint_, "Password not provided");
  // Cutting would log in as someone else, or with a wrong password.
  if (proxyUser.length() > kMaxField) throw ProxyError(reason, proxyEndpoint_, "Username too long");
  if (proxyPassword.length() > kMaxField)
    throw ProxyError(reason, proxyEndpoint_, "Password too long");
  os->writeU8(1);
  // The length field is one byte. Without the checks above a length of 256 would be written as 0.
  os->writeU8(uint8_t(proxyUser.length()));
  os->writeBytes(proxyUser.c_str(), proxyUser.length());
  os->writeU8(uint8_t(proxyPassword.length()));
  os->writeBytes(proxyPassword.c_str(), proxyPassword.length());
  os->flush();
  proxyUser.reset();
  proxyPassword.reset();
  reader.stateFn = &Socks5Connector::readUserPassReply;
  return true;
}

bool Socks5Connector::readUserPassReply() {
  uint8_t ver = is->readU8();
  uint8_t status = is->readU8();
  // The password exchange has its own version number, 1 rather than 5.
  if (ver != 1) throw ProxyError(ProxyError::kBadProtocol, proxyEndpoint_, nullptr);
  if (status != 0) throw ProxyError(ProxyError::kAuthenticationFailed, proxyEndpoint_, nullptr);
  sendConnect();
  reader.stateFn = &Socks5Connector::readConnectReply;
  return true;
}

void Socks5Connector::sendConnect() {
  const char* host = targetHost_.c_str();
  unsigned char addr[16];
  int hostLen = targetHost_.length();
  bool v4 = inet_pton(AF_INET, host, addr) == 1;
  bool v6 = !v4 && inet_pton(AF_INET6, host, addr) == 1;
  // Checked before the first write, so no half request stays in the stream.
  if (!v4 && !v6 && hostLen > kMaxField)
    throw plat::Exception(0, "Host name too long for SOCKS5 (%d bytes)", hostLen);
  os->writeU8(5);
  os->writeU8(1);
  os->writeU8(0);
  if (v4) {
    os->writeU8(1);
    os->writeBytes(addr, 4);
  } else if (v6) {
    os->writeU8(4);
    os->writeBytes(addr, 16);
  } else {
    os->writeU8(3);
    os->writeU8(uint8_t(hostLen));
    os->writeBytes(host, hostLen);
  }
  os->writeU16(uint16_t(targetPort_));
  os->flush();
}

bool Socks5Connector::readConnectReply() {
  uint8_t ver = is->readU8();
  uint8_t rep = is->readU8();
  if (ver != 5) throw ProxyError(ProxyError::kBadProtocol, proxyEndpoint_, nullptr);
  switch (rep) {
    case 0:
      break;
    case 2:
      // The proxy's rules may allow the target to a user who logs in, so this refusal is worth a
      // second try.
      if (retryWithAuth()) return false;
      throw ProxyError(ProxyError::kConnectDenied, proxyEndpoint_, nullptr);
    case 3:
    case 4:
    case 5:
    case 6:
      throw ProxyError(ProxyError::kConnectFailed, proxyEndpoint_, nullptr);
    case 8:
      throw ProxyError(ProxyError::kConnectDenied, proxyEndpoint_, nullptr);
    default:
      throw ProxyError(ProxyError::kBadProtocol, proxyEndpoint_, nullptr);
  }
  is->readU8();  // RSV
  // The bound address is not used but must be consumed in full, or its bytes would show up as
  // tunnel data. Its type decides the length; a name carries its own length byte.
  uint8_t atyp = is->readU8();
  switch (atyp) {
    case 1:
      is->skip(4);
      break;
    case 4:
      is->skip(16);
      break;
    case 3:
      is->skip(is->readU8());
      break;
    default:
      throw ProxyError(ProxyError::kBadProtocol, proxyEndpoint_, nullptr);
  }
  is->skip(2);
  // The tunnel's next reader must not rewind into the reply.
  is->setCheckpoint();
  reader.stateFn = nullptr;
  // Comes last because the report it leads to may delete the connector.
  tunnelReady();
  return false;
}

}  // namespace io
