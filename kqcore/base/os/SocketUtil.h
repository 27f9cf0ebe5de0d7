// Sockets, pipes and socket pairs that are close-on-exec from birth, with
// one-time fallbacks for kernels that lack SOCK_CLOEXEC, accept4 or pipe2; the
// process-wide socket set-up; buffer sizes, traffic class (DSCP) and path-MTU
// discovery. They log on the source "SocketUtil" of the io library.
//
// Addresses are raw socket addresses here; the transports' address type wraps
// these calls. The throwing forms raise plat::SystemException with the quoted
// operation and close the descriptor they made first.
#pragma once

#include <sys/socket.h>

namespace os {

// io::initSocketUtil: once per process, SIGPIPE from its default action to
// ignored (any other action stays), and the soft RLIMIT_NOFILE saved and
// lowered to 1024 (select's limit) when higher. Failures are logged
// ("getrlimit(RLIMIT_NOFILE)", "setrlimit(RLIMIT_NOFILE)"), never thrown.
// Both libraries share that one set-up and its saved limit.
void initSocketUtil();

// socket() with SOCK_CLOEXEC (else socket and FD_CLOEXEC); -1 with errno.
int createSocket(int family, int type, int protocol);
// Bound to `addr`: SO_REUSEADDR for streams, SO_REUSEPORT when asked,
// IPV6_V6ONLY for IPv6, DSCP for datagrams. Throws "socket", "setsockopt" or
// "bind".
int createBoundSocket(const sockaddr* addr, socklen_t len, int type, bool reusePort);
// New socket (non-blocking unless `blocking`) connected or connecting to
// `addr`. Throws "socket", "setBlocking" or "connect".
int createConnectedSocket(const sockaddr* addr, socklen_t len, int type, bool blocking);
// connect, retried on EINTR; EINPROGRESS counts as success. DSCP applied
// unless `type` is SOCK_STREAM. Throws "connect".
void connectSocket(int fd, const sockaddr* addr, socklen_t len, int type);
// A close-on-exec accepted socket with DSCP applied, or -1 for EPERM, EAGAIN
// and ECONNABORTED. Throws "accept" or "setInheritable".
int acceptSocket(int listenFd);

// Raise SO_RCVBUF / SO_SNDBUF towards `wanted` and log the size in force.
void setRecvBufferSize(int fd, int wanted);
void setSendBufferSize(int fd, int wanted);
// Raises `option` to `wanted` when it is lower, stepping down by a fifth on
// ENOMEM / ENOBUFS; returns the size in force. Throws "getsockopt(%s)" or
// "setsockopt(%s)" with `optionName`.
int adjustSocketBuffer(int fd, int wanted, int option, const char* optionName);

// The process-wide DSCP value (0 to 63; 0 leaves sockets alone).
void setDscp(int value);
int getDscp();
// IP_TOS / IPV6_TCLASS = DSCP * 4 by the socket's own family; failures are
// logged at debug level.
void applyDscp(int fd);
void applyDscpIfValid(int fd);
// PROBE (on) or DONT (off), on retrying with DO. IPv6 always gives true;
// IPv4 false after a failure.
bool setPmtuDiscovery(int fd, int family, bool on);

// AF_UNIX stream pair, both close-on-exec (io::makeSocketPair, else plain
// socketpair and FD_CLOEXEC on a kernel without SOCK_CLOEXEC). Throws
// "socketpair" / "setInheritable".
void createSocketPair(int fds[2]);
// Pipe, both ends close-on-exec. Throws "pipe2", "pipe" / "setInheritable".
void createPipe(int fds[2]);

// In a new child: SIGPIPE back to its default, and with `restoreFdLimit` the
// soft descriptor limit saved by initSocketUtil (io::savedFileLimit). The
// parent must have run initSocketUtil before the fork.
void restoreChildLimits(bool restoreFdLimit);

bool isSocket(int fd);
// SO_TYPE, or -1.
int getSocketType(int fd);
// The family of getsockname, AF_UNIX for an unnamed socket, or -1.
int getSocketFamily(int fd);

}  // namespace os
