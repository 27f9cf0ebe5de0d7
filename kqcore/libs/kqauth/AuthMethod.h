// Authentication-method numbers and names, and the request record in which
// the server offers a method with its data.
#pragma once

#include <cstdint>
#include <vector>

#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/plat/String.h"

namespace rdr {
class InStream;
class OutStream;
}  // namespace rdr

namespace kqauth {

enum AuthMethod : uint32_t {
  kAuthUserPasswd = 1,
  kAuthInteractiveText = 2,
  kAuthPublicKey = 3,
  kAuthSingleSignOn = 4,
  kAuthPeerToken = 5,
};

// "[unknown authMethod %d]" for other numbers.
plat::String authMethodName(uint32_t method);
// Compared without case; 0 for null or unknown names.
uint32_t authMethodFromName(const char* name);

struct AuthRequest {
  uint32_t method = 0;
  plat::MBuf<unsigned char> data;

  // u16 method, u16 length, data.
  void write(rdr::OutStream& out) const;
  void read(rdr::InStream& in);
};

using AuthRequests = std::vector<AuthRequest>;

// u16 count, then the records.
void writeAuthRequests(rdr::OutStream& out, const AuthRequests& requests);
void readAuthRequests(rdr::InStream& in, AuthRequests& requests);
// The first request of that method, or null.
const AuthRequest* findAuthRequest(const AuthRequests& requests, uint32_t method);

}  // namespace kqauth
