// The socket calls of the TCP transport, listeners and connectors: sockets
// that are close-on-exec from birth, and the process-wide traffic-class
// marking (DSCP) of new sockets. The process layer has fuller socket
// utilities; these exist so that the I/O layer needs nothing above it.
//
// The throwing forms raise plat::SystemException with the quoted operation
// and close any descriptor they made first.
#pragma once

namespace io {

class IpInfo;

// A stream socket bound to `addr` and listening with a backlog of 5:
// SO_REUSEADDR, and IPV6_V6ONLY for IPv6 (a failure of that is only
// logged). Throws "socket", "setsockopt", "bind" or "listen".
int createTcpListenSocket(const IpInfo& addr);
// listen(fd, 5); throws "listen".
void listenTcpSocket(int fd);
// A new stream socket connected to `addr`, or (non-blocking) with the
// connect under way. Throws "socket", "setBlocking" or "connect".
int createTcpConnectedSocket(const IpInfo& addr, bool blocking);
// One pending connection, close-on-exec and with the DSCP marking; -1 when
// nothing is waiting or the peer gave up (EAGAIN, EPERM, ECONNABORTED).
// Throws "accept".
int acceptTcpSocket(int listenFd);

// The process-wide DSCP value (0 to 63, others are clamped) that new
// connections carry; 0 leaves the traffic class alone. Any thread.
void setDscpValue(int value);
int dscpValue();
// IP_TOS or IPV6_TCLASS (by the socket's own family) to the value times 4
// when it is 1 or more; nothing for fd < 0 or other families. A failure is
// logged at debug level as "setsockopt(DSCP, %d): %s".
void applyDscpIfValid(int fd);

}  // namespace io
