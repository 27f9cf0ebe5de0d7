// The Avahi client functions the registration calls, each bound on its first
// call. The libraries are never linked: without them nothing is advertised.
#pragma once

#include <sys/time.h>

#include <cstdint>

#include "kqcore/base/plat/LibraryFn.h"

// The libraries' opaque types.
struct AvahiClient;
struct AvahiEntryGroup;
struct AvahiWatch;
struct AvahiTimeout;

namespace zeroconf::avahilib {

// KQ_LIBRARY_FN takes this function as its first argument, so the client functions below share one
// library name, while the helpers at the end go through commonLibs. The registration asks
// has_<name>() before it relies on a function and calls it as <name>()(arguments).
inline const char* clientLibs() {
  return "avahi-client[3]";
}
inline const char* commonLibs() {
  return "avahi-common[3]";
}

// Values of the libraries' interface.
enum ClientState : int {
  // The library passes these to the client callback as a plain int, and onClient switches on them,
  // so the numbers must stay equal to the library's own.
  kClientRegistering = 1,
  kClientRunning = 2,
  kClientCollision = 3,
  kClientFailure = 100,
  kClientConnecting = 101,
};
// The registration acts on established, collision and failure; the other two fall through its
// switch unchanged.
enum GroupState : int {
  kGroupUncommitted = 0,
  kGroupRegistering = 1,
  kGroupEstablished = 2,
  kGroupCollision = 3,
  kGroupFailure = 4,
};
// Wait for the daemon instead of failing when it is not there.
inline constexpr int kClientNoFail = 2;
// Minus one leaves the choice open: the service is offered on all interfaces and over both IPv4
// and IPv6.
inline constexpr int kIfUnspec = -1;
inline constexpr int kProtoUnspec = -1;
// Bits to be combined: input and output together are 1 | 4 = 5. The poll adapter tests the input
// and output bits alone.
enum WatchEvent : int { kWatchIn = 1, kWatchOut = 4, kWatchErr = 8, kWatchHup = 16 };
// Error codes are negative; avahiToDnssdError negates them to index its table, so -8 reads entry
// 8.
enum Error : int {
  kErrCollision = -8,
  kErrDisconnected = -23,
};

using WatchCb = void (*)(AvahiWatch*, int fd, int event, void* userdata);
using TimeoutCb = void (*)(AvahiTimeout*, void* userdata);

// The poll interface, in the libraries' order.
struct Poll {
  // The library calls through this struct by position, so members can be neither reordered nor
  // left out. The adapter leaves this pointer null, since it finds the event loop through the
  // calling thread.
  void* userdata;
  AvahiWatch* (*watchNew)(const Poll*, int fd, int event, WatchCb, void* userdata);
  void (*watchUpdate)(AvahiWatch*, int event);
  // Has a meaning while the watch's callback runs: the event being reported at that moment.
  int (*watchGetEvents)(AvahiWatch*);
  void (*watchFree)(AvahiWatch*);
  // A null time creates the timeout disarmed; timeoutUpdate can arm it later.
  AvahiTimeout* (*timeoutNew)(const Poll*, const struct timeval*, TimeoutCb, void* userdata);
  void (*timeoutUpdate)(AvahiTimeout*, const struct timeval*);
  void (*timeoutFree)(AvahiTimeout*);
};

using ClientCb = void (*)(AvahiClient*, int state, void* userdata);
using GroupCb = void (*)(AvahiEntryGroup*, int state, void* userdata);

// The signatures are written by hand with no library header included here to check them, so each
// has to match the C prototype in its argument order and widths. The library's enums are passed as
// int.
KQ_LIBRARY_FN(clientLibs, avahi_client_new, AvahiClient*, const Poll*, int, ClientCb, void*, int*)
KQ_LIBRARY_FN(clientLibs, avahi_client_free, void, AvahiClient*)
KQ_LIBRARY_FN(clientLibs, avahi_client_get_state, int, AvahiClient*)
KQ_LIBRARY_FN(clientLibs, avahi_client_get_domain_name, const char*, AvahiClient*)
KQ_LIBRARY_FN(clientLibs, avahi_client_get_host_name, const char*, AvahiClient*)
KQ_LIBRARY_FN(clientLibs, avahi_client_errno, int, AvahiClient*)
// Required of a usable library, never called here.
KQ_LIBRARY_FN(clientLibs, avahi_service_resolver_new, void*, AvahiClient*, int, int, const char*,
              const char*, const char*, int, int, void*, void*)
KQ_LIBRARY_FN(clientLibs, avahi_service_resolver_free, int, void*)
KQ_LIBRARY_FN(clientLibs, avahi_service_browser_new, void*, AvahiClient*, int, int, const char*,
              const char*, int, void*, void*)
KQ_LIBRARY_FN(clientLibs, avahi_service_browser_free, int, void*)
KQ_LIBRARY_FN(clientLibs, avahi_entry_group_new, AvahiEntryGroup*, AvahiClient*, GroupCb, void*)
KQ_LIBRARY_FN(clientLibs, avahi_entry_group_free, int, AvahiEntryGroup*)
KQ_LIBRARY_FN(clientLibs, avahi_entry_group_commit, int, AvahiEntryGroup*)
KQ_LIBRARY_FN(clientLibs, avahi_entry_group_is_empty, int, AvahiEntryGroup*)
KQ_LIBRARY_FN(clientLibs, avahi_entry_group_reset, int, AvahiEntryGroup*)
// The TXT strings follow the port, ended by a null.
KQ_LIBRARY_FN(clientLibs, avahi_entry_group_add_service, int, AvahiEntryGroup*, int, int, int,
              const char*, const char*, const char*, const char*, uint16_t, ...)
KQ_LIBRARY_FN(clientLibs, avahi_entry_group_get_state, int, AvahiEntryGroup*)

KQ_LIBRARY_FN(commonLibs, avahi_strerror, const char*, int)
KQ_LIBRARY_FN(commonLibs, avahi_free, void, void*)
KQ_LIBRARY_FN(commonLibs, avahi_alternative_service_name, char*, const char*)
KQ_LIBRARY_FN(commonLibs, avahi_is_valid_service_type_strict, int, const char*)
KQ_LIBRARY_FN(commonLibs, avahi_is_valid_service_name, int, const char*)
KQ_LIBRARY_FN(commonLibs, avahi_is_valid_domain_name, int, const char*)
KQ_LIBRARY_FN(commonLibs, avahi_is_valid_host_name, int, const char*)

}  // namespace zeroconf::avahilib
