// Endpoint texts, URIs, query strings, file URLs, net masks and IP filters.
#include "fuzz/FuzzInput.h"
#include "kqcore/base/io/EndpointUri.h"
#include "kqcore/base/io/IpFilter.h"
#include "kqcore/base/io/NetMask.h"

// Gives the same text to each parser in a refusalIsFine call of its own, so one refusal doesn't
// keep the later parsers from running. Values that parse are then formatted or matched as well,
// but no result is compared.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text = fuzz::text(data, size);
  const char* t = text.c_str();
  fuzz::refusalIsFine([&] {
    plat::String host;
    int port = 0;
    io::parseEndpoint(t, host, &port, 5900, 100);
    io::formatEndpoint(host.c_str(), port, 5900, 100);
  });
  fuzz::refusalIsFine([&] {
    plat::String host;
    // The same parser again with no place to store a port, which the call above always supplies.
    io::parseEndpoint(t, host, nullptr, -1, 0);
  });
  fuzz::refusalIsFine([&] { io::endpointHost(t, 5900); });
  fuzz::refusalIsFine([&] {
    io::EndpointUri uri;
    uri.parse(t);
    io::EndpointUri::formatPath(uri.path.get(), uri.query.get());
  });
  fuzz::refusalIsFine([&] { io::parseQuery(t, true); });
  fuzz::refusalIsFine([&] { io::fileUrlToPath(t); });
  fuzz::refusalIsFine([&] {
    io::NetMask mask(t);
    mask.toString();
    // One IPv4 and one IPv6 address, so a mask of either family also meets an address of the
    // other.
    mask.matches("192.168.1.1");
    mask.matches("::1");
  });
  fuzz::refusalIsFine([&] {
    io::IpFilter filter(t);
    filter.toString();
    filter.acceptsAnyOf(4);
  });
  return 0;
}
