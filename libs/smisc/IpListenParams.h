// The listening parameters that the TCP and UDP listener modules share, and
// the rule that turns a display number into the default RFB port.
#pragma once

#include <cstdint>

namespace plat {
class BoolParameter;
class IntParameter;
class StringParameter;
}  // namespace plat

namespace smisc {

// `AllowIpListenRfb` (aliases `AllowRfb`, `AllowTcpListenRfb`).
plat::BoolParameter& allowIpListenRfbParam();
// `IpListenProtocols`: the protocol names listened on, separated by ",".
plat::StringParameter& ipListenProtocolsParam();
// `RfbPort` (alias `PortNumber`), 0 to 65535.
plat::IntParameter& rfbPortParam();
// `localhost`: loopback connections only.
plat::BoolParameter& localhostOnlyParam();
// `IpListenAddresses` (alias `TcpListenAddresses`).
plat::StringParameter& ipListenAddressesParam();

// 5900 + d up to 99; from 100 on each hundred displays skips a hundred
// ports: 100..199 give 7100..7199, 200..299 give 7300..7399. -1 when the
// port would leave the 16-bit range.
int defaultRfbPort(uint32_t display);
// Makes that port the default (priority 0) of `RfbPort`; a display whose
// port is out of range leaves the default alone.
void setDefaultRfbPort(uint32_t display);

}  // namespace smisc
