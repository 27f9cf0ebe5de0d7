/* Preloaded into test servers that can only listen on every interface
   (`openssl ocsp -port`): a bind to the wildcard address becomes a bind to
   loopback (127.0.0.1, or ::ffff:127.0.0.1 on a dual-stack socket), so the
   server is never reachable from outside the machine. Other binds pass as
   they are. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

typedef int (*BindFn)(int, const struct sockaddr*, socklen_t);

int bind(int fd, const struct sockaddr* addr, socklen_t len) {
  static BindFn real;
  if (!real) real = (BindFn)dlsym(RTLD_NEXT, "bind");
  if (!real) {
    errno = ENOSYS;
    return -1;
  }
  if (addr && addr->sa_family == AF_INET && len >= (socklen_t)sizeof(struct sockaddr_in)) {
    struct sockaddr_in a;
    memcpy(&a, addr, sizeof a);
    if (a.sin_addr.s_addr == htonl(INADDR_ANY)) {
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      return real(fd, (const struct sockaddr*)&a, sizeof a);
    }
  } else if (addr && addr->sa_family == AF_INET6 && len >= (socklen_t)sizeof(struct sockaddr_in6)) {
    struct sockaddr_in6 a;
    memcpy(&a, addr, sizeof a);
    if (IN6_IS_ADDR_UNSPECIFIED(&a.sin6_addr)) {
      static const unsigned char kMappedLoopback[16] = {0, 0, 0,    0,    0,   0, 0, 0,
                                                        0, 0, 0xff, 0xff, 127, 0, 0, 1};
      memcpy(&a.sin6_addr, kMappedLoopback, sizeof kMappedLoopback);
      return real(fd, (const struct sockaddr*)&a, sizeof a);
    }
  }
  return real(fd, addr, len);
}
