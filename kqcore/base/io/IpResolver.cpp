/*
 * Turns a host and port into a list of IpInfo through io::getaddrinfo, blocking the calling
 * thread. The result is either at least one address of the wanted family or an exception; out is
 * cleared before the look-up, so old entries never survive a failure there.
 */
#include "kqcore/base/io/IpResolver.h"

#include <netdb.h>

#include "kqcore/base/io/SocketUtil.h"
#include "kqcore/base/plat/LogSrc.h"

namespace io {

namespace {

plat::LogSrc ipResolverLog("IpResolver");

}  // namespace

IpResolver::IpResolveException::IpResolveException(const char* text) : plat::Exception(text) {
  setType("IpResolve");
}

void IpResolver::resolveBlocking(std::vector<IpInfo>& out, const char* host, int port, int family) {
  if (!host) host = "";
  ipResolverLog.debug("Resolve host=%s, port=%d, family=%d", host, port, family);
  initSocketUtil();
  out.clear();
  char service[16];
  // bufAppendf appends, so the buffer must start as an empty string.
  service[0] = '\0';
  plat::bufAppendf(service, "%d", port);
  struct addrinfo hints {};
  hints.ai_family = family;
  // Without a socket type the system would list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* res = nullptr;
  int code = io::getaddrinfo(host, service, &hints, &res);
  if (code != 0) throw GetAddrInfoException("getaddrinfo", code);
  // Frees the list also when building an IpInfo throws.
  struct Freer {
    struct addrinfo* res;
    ~Freer() {
      if (res) io::freeaddrinfo(res);
    }
  } freer{res};
  for (struct addrinfo* a = res; a; a = a->ai_next) {
    if (!a->ai_addr) continue;
    int f = a->ai_family;
    // Family 0 accepts IPv4 and IPv6.
    if (family == 0 ? (f != AF_INET && f != AF_INET6) : f != family) continue;
    out.emplace_back(a->ai_addr, int(a->ai_addrlen));
    if (ipResolverLog.enabled(plat::LogSrc::kDebug))
      ipResolverLog.debug("Resolved %s for %s", out.back().endpointText(), host);
  }
  // A successful look-up without a usable address is reported as a failure too.
  if (out.empty()) {
    char function[plat::Exception::kTextSize];
    function[0] = '\0';
    plat::bufAppendf(function, "getaddrinfo for host %s", host);
    throw GetAddrInfoException(function, EAI_ADDRFAMILY);
  }
}

void resolveHost(std::vector<IpInfo>& out, const char* host, int port, int family) {
  IpResolver::resolveBlocking(out, host, port, family);
}

}  // namespace io
