// The back-end of the Kerberos acceptor: numbered GSSAPI acceptor contexts,
// run in this process (GaiDirect) or in the root coprocess (GaiIpc).
#pragma once

#include <cstdint>
#include <vector>

#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/plat/String.h"

namespace sso {

struct AcceptResult {
  plat::MBuf<unsigned char> reply;
  // Meaningful only once complete.
  plat::String principal;
  plat::String user;
  uint32_t flags = 0;
  std::vector<plat::String> messages;
  bool complete = false;
};

class GssAcceptorImpl {
 public:
  virtual ~GssAcceptorImpl() = default;
  // Throws when no context can be made (the library cannot be loaded).
  virtual uint32_t createContext() = 0;
  // Nothing happens for an unknown number.
  virtual void destroyContext(uint32_t id) = 0;
  virtual void acceptToken(uint32_t id, uint32_t length, const uint8_t* token,
                           AcceptResult& result) = 0;
  // The name of the credential cache the delegated credentials went to.
  virtual plat::String saveDelegCreds(uint32_t id) = 0;
};

}  // namespace sso
