// One DNS-SD service registered with the Avahi daemon through one client and
// one entry group of the run-time bound client library, driven by the
// thread's own event loop. A daemon that goes away is waited for (state 1)
// and the service registered again when it returns; a name taken on the
// network is replaced by the library's alternative name.
#pragma once

#include <vector>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/Timer.h"
#include "libs/zeroconf/Avahi/AvahiBindings.h"
#include "libs/zeroconf/ZcRegistration.h"

namespace zeroconf {

// The message, ": " unless it is empty, the library's text for the code and
// " (%d)"; type "AvahiException".
class AvahiException : public plat::Exception {
 public:
  AvahiException(const char* message, int code);
  int code() const noexcept { return code_; }

 private:
  int code_;
};

// True when all the library functions the registration needs were found;
// decided once.
bool avahiLibraryAvailable();

// The DNS-SD code of an Avahi error code; unknown outside -33..0.
int32_t avahiToDnssdError(int code);

class AvahiRegistration : public ZcRegistration {
 public:
  // The most service-name collisions met in a row before giving up.
  static constexpr uint32_t kMaxCollisions = 99;

  // Throws plat::Exception for a missing library and for invalid input
  // (name null: the short host name).
  AvahiRegistration(Callback* callback, const char* name, const char* type, const char* domain,
                    const char* host, uint32_t port);
  // Withdraws the service.
  ~AvahiRegistration() override;

  int32_t errorCode() const override { return avahiToDnssdError(avahiError_); }
  int avahiError() const noexcept { return avahiError_; }
  uint32_t collisions() const noexcept { return collisions_; }

 private:
  static void clientCallback(AvahiClient* c, int state, void* userdata);
  static void groupCallback(AvahiEntryGroup* g, int state, void* userdata);
  void onClient(AvahiClient* c, int state);
  void onGroup(AvahiEntryGroup* g, int state);

  void startClient();
  void addServices();
  // Resets the group; false (after fail) when that failed.
  bool resetGroup();
  void fail(const char* function, int code);
  // The failure steps after fail's log line.
  void failed(int code);
  // Drops group and client. Inside a library callback they are only
  // forgotten and freed from a timer, once the library has returned.
  void release();
  void freePending();
  bool handleTimeout(plat::Timer* timer) override;

  uint32_t collisions_ = 0;
  int avahiError_ = 0;
  AvahiClient* client_ = nullptr;
  AvahiEntryGroup* group_ = nullptr;
  plat::Timer reconnectTimer_{this};
  plat::Timer releaseTimer_{this};
  // Library callbacks running now.
  int callbackDepth_ = 0;
  // avahi_client_new or avahi_entry_group_new is running: its first callback
  // brings the object.
  bool creatingClient_ = false;
  bool creatingGroup_ = false;
  std::vector<AvahiClient*> oldClients_;
  std::vector<AvahiEntryGroup*> oldGroups_;
};

}  // namespace zeroconf
