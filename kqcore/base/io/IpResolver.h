// Asynchronous host name resolution. No event loop may block in getaddrinfo,
// so a caller takes a resolver from the process-wide pool
// (io::IpResolverMgr::getResolver), hands it a host, port and family with a
// callback, and gets the addresses or the failure back through the callback
// on its own loop thread, never from inside resolve.
//
// A caller keeps the resolver pointer only while its lookup is outstanding:
// it calls cancel when it no longer wants the answer (for example from its
// destructor) and drops the pointer when resolved, resolveFailed or
// resolverDestroyed arrives.
#pragma once

#include <vector>

#include "kqcore/base/io/IpInfo.h"
#include "kqcore/base/plat/Exception.h"

namespace io {

class IpResolver {
 public:
  class Callback {
   public:
    virtual ~Callback() = default;
    // At least one address, in the system's order.
    virtual void resolved(IpResolver* resolver, const std::vector<IpInfo>& addresses) = 0;
    virtual void resolveFailed(IpResolver* resolver, const plat::Exception& e) = 0;
    // The resolver is going away; forget it.
    virtual void resolverDestroyed(IpResolver* resolver) = 0;
  };

  // A failure of the resolver itself; type "IpResolve".
  class IpResolveException : public plat::Exception {
   public:
    explicit IpResolveException(const char* text);
  };

  IpResolver() = default;
  IpResolver(const IpResolver&) = delete;
  IpResolver& operator=(const IpResolver&) = delete;
  virtual ~IpResolver() = default;

  // Starts a lookup (family 0 any, 2 IPv4, 10 IPv6); failures reach the
  // callback, never the caller.
  virtual void resolve(Callback* callback, const char* host, int port, int family) = 0;
  // The callback's outstanding lookups are answered to nobody.
  virtual void cancel(Callback* callback) = 0;
  // Lookups outstanding (0 = idle).
  virtual int queueLength() = 0;
  int load() { return queueLength(); }

  // The blocking lookup the worker threads run: getaddrinfo for stream
  // sockets, keeping results of `family` (or IPv4 and IPv6 for 0) with the
  // port set. Throws GetAddrInfoException, also when nothing is left (code
  // EAI_ADDRFAMILY). Logged on "IpResolver". Any thread.
  static void resolveBlocking(std::vector<IpInfo>& out, const char* host, int port, int family);
};

// IpResolver::resolveBlocking.
void resolveHost(std::vector<IpInfo>& out, const char* host, int port, int family);

}  // namespace io
