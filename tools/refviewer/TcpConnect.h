// A TCP connection to "host:port", "[v6-address]:port" or "host" (port 5900),
// or, in listen mode, one a server makes to us.
#pragma once

#include <cstddef>
#include <string>

namespace refviewer {

// The connected descriptor (blocking); throws plat::Exception on a bad
// address, a refusal or when timeoutMs passes.
int connectTcp(const std::string& target, int timeoutMs);

// A listening socket on 127.0.0.1 at `port` (0: the kernel's choice);
// *boundPort receives the port. Throws plat::Exception.
int listenTcp(int port, int* boundPort);
// The next connection on a listening socket (blocking); throws
// plat::Exception when timeoutMs passes first.
int acceptTcp(int listenFd, int timeoutMs);

// Sends all of it on a blocking socket (no SIGPIPE); plat::SystemException
// named `what` on an error.
void sendAll(int fd, const void* data, size_t length, const char* what);

}  // namespace refviewer
