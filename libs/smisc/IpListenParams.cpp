/*
 * Holds the shared listening parameters and computes the default port for a display number. Each
 * accessor builds its parameter on the first call and returns the same object from then on, so a
 * parameter is not registered until something asks for it.
 */
#include "libs/smisc/IpListenParams.h"

#include "kqcore/base/plat/ParameterAlias.h"
#include "kqcore/base/plat/TypedParameters.h"

namespace smisc {

plat::BoolParameter& allowIpListenRfbParam() {
  // A local static is initialised once, even with several threads, and works during start-up
  // whatever the order of the files. The object is never deleted, so references stay valid until
  // the process ends.
  static plat::BoolParameter* p = [] {
    auto* param = new plat::BoolParameter("AllowIpListenRfb",
                                          plat::LocDesc("smisc_iplisten_param_acceptrfb"), true);
    static plat::ParameterAlias allowRfb("AllowRfb", param);
    static plat::ParameterAlias allowTcpListenRfb("AllowTcpListenRfb", param);
    return param;
  }();
  return *p;
}

plat::StringParameter& ipListenProtocolsParam() {
  static plat::StringParameter* p = new plat::StringParameter(
      "IpListenProtocols", plat::LocDesc("smisc_iplisten_param_protocols"), "");
  return *p;
}

plat::IntParameter& rfbPortParam() {
  static plat::IntParameter* p = [] {
    auto* param = new plat::IntParameter("RfbPort", plat::LocDesc("smisc_iplisten_param_rfbport"),
                                         5900, false, nullptr, 0, 65535);
    static plat::ParameterAlias portNumber("PortNumber", param);
    return param;
  }();
  return *p;
}

plat::BoolParameter& localhostOnlyParam() {
  static plat::BoolParameter* p = new plat::BoolParameter(
      "localhost", plat::LocDesc("smisc_iplisten_param_localhostonly"), false);
  return *p;
}

plat::StringParameter& ipListenAddressesParam() {
  static plat::StringParameter* p = [] {
    auto* param = new plat::StringParameter(
        "IpListenAddresses", plat::LocDesc("smisc_bindtoaddress_param_iplistenaddresses"), "");
    static plat::ParameterAlias tcpListenAddresses("TcpListenAddresses", param);
    return param;
  }();
  return *p;
}

int defaultRfbPort(uint32_t display) {
  // Widened to 64 bits so that even the largest display number cannot overflow before the range
  // check.
  int64_t d = display;
  // Display 250 gives 7000 + 250 + 100 * 1 = 7350. The last display that fits is 29335, giving
  // 65535; 29336 gives -1.
  int64_t port = d < 100 ? 5900 + d : 7000 + d + 100 * ((d - 100) / 100);
  return port > 65535 ? -1 : int(port);
}

void setDefaultRfbPort(uint32_t display) {
  int port = defaultRfbPort(display);
  if (port >= 0) rfbPortParam().setValue(port, 0);
}

}  // namespace smisc
