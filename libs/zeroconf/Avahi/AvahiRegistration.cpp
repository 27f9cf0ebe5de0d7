/*
 * Advertises one service through the Avahi daemon and follows the daemon's state for as long as
 * the object lives. The constructor checks the arguments and creates a client; once the client is
 * running, addServices fills and commits an entry group, and the group's callback reports success
 * or a name collision. A collision leads to another attempt under an alternative name, a lost
 * daemon to a new client from reconnectTimer_, and other errors to kFailed. Clients and groups
 * given up inside a library callback wait in oldClients_ and oldGroups_, because the library is
 * still using them until the callback returns.
 */
#include "libs/zeroconf/Avahi/AvahiRegistration.h"

#include <algorithm>
#include <mutex>

#include "kqcore/base/os/SystemFacts.h"
#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/LogSrc.h"
#include "libs/zeroconf/Avahi/AvahiPoll.h"
#include "libs/zeroconf/ZeroconfCommon.h"

namespace zeroconf {

using namespace avahilib;

namespace {

// Marks a library callback for the registration's release rule.
struct InCallback {
  // Counts rather than flags, since callbacks can nest: a callback that creates a group may
  // receive that group's callback before it returns.
  explicit InCallback(int& depth) : depth(depth) { ++depth; }
  ~InCallback() { --depth; }
  int& depth;
};

}  // namespace

// Builds "function: text (code)"; with an empty or null message the prefix and its colon
// disappear. The lookup of avahi_strerror is guarded so that an error can be described even
// without the library.
AvahiException::AvahiException(const char* message, int code) : code_(code) {
  const char* text = has_avahi_strerror() ? avahi_strerror()(code) : nullptr;
  setText(plat::String::format("%s%s%s (%d)", message ? message : "",
                               message && *message ? ": " : "", text ? text : "", code)
              .c_str());
  setType("AvahiException");
}

bool avahiLibraryAvailable() {
  // Looked up once per process and then remembered, so a library installed later is not noticed
  // until a restart.
  static std::once_flag once;
  static bool available = false;
  std::call_once(once, [] {
    // A single missing function makes the whole library count as absent, which lets the rest of
    // the code call the bindings without asking again.
    const bool found[] = {
        has_avahi_client_new(),
        has_avahi_client_free(),
        has_avahi_client_get_state(),
        has_avahi_client_get_domain_name(),
        has_avahi_client_get_host_name(),
        has_avahi_client_errno(),
        has_avahi_service_resolver_new(),
        has_avahi_service_resolver_free(),
        has_avahi_service_browser_new(),
        has_avahi_service_browser_free(),
        has_avahi_entry_group_new(),
        has_avahi_entry_group_free(),
        has_avahi_entry_group_commit(),
        has_avahi_entry_group_is_empty(),
        has_avahi_entry_group_reset(),
        has_avahi_entry_group_add_service(),
        has_avahi_entry_group_get_state(),
        has_avahi_strerror(),
        has_avahi_free(),
        has_avahi_alternative_service_name(),
        has_avahi_is_valid_service_type_strict(),
        has_avahi_is_valid_service_name(),
        has_avahi_is_valid_domain_name(),
        has_avahi_is_valid_host_name(),
    };
    available = std::all_of(std::begin(found), std::end(found), [](bool b) { return b; });
  });
  return available;
}

// The entry's index is the negated code: -8 reads kTable[8], kDnssdNameConflict. The entries must
// therefore stay in order without gaps.
int32_t avahiToDnssdError(int code) {
  static const int32_t kTable[] = {
      kDnssdNoError,            // 0 success
      kDnssdUnknown,            // -1 failure
      kDnssdBadState,           // -2 bad state
      kDnssdBadParam,           // -3 invalid host name
      kDnssdBadParam,           // -4 invalid domain name
      kDnssdUnknown,            // -5 no network
      kDnssdBadParam,           // -6 invalid TTL
      kDnssdBadParam,           // -7 is a pattern
      kDnssdNameConflict,       // -8 collision
      kDnssdBadParam,           // -9 invalid record
      kDnssdBadParam,           // -10 invalid service name
      kDnssdBadParam,           // -11 invalid service type
      kDnssdBadParam,           // -12 invalid port
      kDnssdBadParam,           // -13 invalid key
      kDnssdBadParam,           // -14 invalid address
      kDnssdTimeout,            // -15 timeout
      kDnssdRefused,            // -16 too many clients
      kDnssdRefused,            // -17 too many objects
      kDnssdRefused,            // -18 too many entries
      kDnssdUnknown,            // -19 operating-system error
      kDnssdRefused,            // -20 access denied
      kDnssdInvalid,            // -21 invalid operation
      kDnssdUnknown,            // -22 message-bus error
      kDnssdServiceNotRunning,  // -23 disconnected
      kDnssdNoMemory,           // -24 out of memory
      kDnssdInvalid,            // -25 invalid object
      kDnssdServiceNotRunning,  // -26 no daemon
      kDnssdBadInterfaceIndex,  // -27 invalid interface
      kDnssdBadInterfaceIndex,  // -28 invalid protocol
      kDnssdBadFlags,           // -29 invalid flags
      kDnssdNoSuchName,         // -30 not found
      kDnssdUnknown,            // -31 invalid configuration
      kDnssdIncompatible,       // -32 version mismatch
      kDnssdBadParam,           // -33 invalid service subtype
  };
  constexpr int kCount = int(sizeof(kTable) / sizeof(kTable[0]));
  // With 34 entries the codes 0 to -33 are in range; -34 and below, and positive values, would
  // index outside the table.
  if (code > 0 || code <= -kCount) return kDnssdUnknown;
  return kTable[-code];
}

// ---- AvahiRegistration ----

AvahiRegistration::AvahiRegistration(Callback* callback, const char* name, const char* type,
                                     const char* domain, const char* host, uint32_t port)
    : ZcRegistration(callback, name, type, domain, host, port) {
  // Comes before the first call through a binding. The checks that follow all throw before
  // startClient, so a rejected argument leaves no client behind, which matters because the
  // destructor does not run for a constructor that throws.
  if (!avahiLibraryAvailable()) throw plat::Exception("Avahi library not found");
  avahiError_ = 0;
  setState(kRegistering);
  if (!avahi_is_valid_service_type_strict()(type))
    throw plat::Exception(0, "Avahi does not support \"%s\"", type ? type : "");
  // Without a name the service takes the host's short name, and the check below applies to that as
  // well.
  if (!name) {
    requestedName_ = os::getShortHostName();
    currentName_ = requestedName_;
  }
  if (!avahi_is_valid_service_name()(requestedName_.c_str()))
    throw plat::Exception(0, "Invalid service name \"%s\"", requestedName_.c_str());
  if (domain && !avahi_is_valid_domain_name()(domain))
    throw plat::Exception(0, "Invalid domain name \"%s\"", domain);
  if (host && !avahi_is_valid_host_name()(host))
    throw plat::Exception(0, "Invalid host name \"%s\"", host);
  // The range also makes the later narrowing to uint16_t lossless.
  if (port < 1 || port > 65535) throw plat::Exception(0, "Invalid port number %d", int(port));
  startClient();
}

AvahiRegistration::~AvahiRegistration() {
  if (state_ == kRegistered) {
    try {
      avahiLog().info("Deregistered \"%s\"", makeMdnsRecordName(currentName_.c_str(), type_.c_str(),
                                                                registeredDomain_.c_str())
                                                 .c_str());
    } catch (const plat::Exception&) {
      // Only the log line needs the name.
    }
  }
  // Never inside a callback: the owner hears of changes from a timer.
  release();
  // Frees what an earlier callback left queued. If release has already done so, the queues are
  // empty and this is harmless.
  freePending();
  reconnectTimer_.stop();
}

// Serves the constructor and the reconnect timer. A new client starts over with the requested name
// and a fresh collision count; an existing client is kept.
void AvahiRegistration::startClient() {
  if (!client_) {
    currentName_ = requestedName_;
    collisions_ = 0;
    int error = 0;
    // The library can call clientCallback before avahi_client_new returns, when client_ is not yet
    // set. The flag tells onClient to adopt the pointer it is given.
    creatingClient_ = true;
    AvahiClient* c = avahi_client_new()(avahiPoll(), kClientNoFail, clientCallback, this, &error);
    creatingClient_ = false;
    if (!c) {
      fail("avahi_client_new", error);
      return;
    }
    // Its first callback may already have taken it, or let it go.
    bool old = std::find(oldClients_.begin(), oldClients_.end(), c) != oldClients_.end();
    // Its own first callback gave it up, and it now waits to be freed. Storing it again would
    // leave client_ pointing at a client about to go.
    if (old) return;
    client_ = c;
  }
  // The first callback may already have added the service; addServices resets a filled group
  // first, so a second pass does not add it twice.
  if (avahi_client_get_state()(client_) == kClientRunning) addServices();
}

// On false, fail has already released the group and the client, so the caller must return without
// touching either.
bool AvahiRegistration::resetGroup() {
  int r = avahi_entry_group_reset()(group_);
  if (r < 0) {
    fail("avahi_entry_group_reset", r);
    return false;
  }
  return true;
}

// Makes one attempt to publish under currentName_. It reuses the group if there is one, and
// returning normally does not mean success: the outcome arrives in onGroup.
void AvahiRegistration::addServices() {
  avahiError_ = 0;
  setState(kRegistering);
  if (!group_) {
    // The same adoption as for the client, this time through onGroup.
    creatingGroup_ = true;
    AvahiEntryGroup* g = avahi_entry_group_new()(client_, groupCallback, this);
    creatingGroup_ = false;
    if (!g) {
      // avahi_entry_group_new returns no code of its own, so it is read from the client, before
      // fail lets that client go.
      fail("avahi_entry_group_new", avahi_client_errno()(client_));
      return;
    }
    if (std::find(oldGroups_.begin(), oldGroups_.end(), g) != oldGroups_.end()) return;
    group_ = g;
  }
  // Entries left from an earlier attempt would otherwise be published along with the new one.
  if (!avahi_entry_group_is_empty()(group_) && !resetGroup()) return;
  // A null domain or host leaves the choice to the daemon. The closing null is cast because the
  // function is variadic: a plain 0 would be passed as an int, not as a pointer.
  int r = avahi_entry_group_add_service()(
      group_, kIfUnspec, kProtoUnspec, 0, currentName_.c_str(), type_.c_str(),
      domain_.isNull() ? nullptr : domain_.c_str(), host_.isNull() ? nullptr : host_.c_str(),
      uint16_t(port_), static_cast<const char*>(nullptr));
  if (r >= 0) {
    // Committing only hands the entries over. The state stays kRegistering until the group reports
    // that it is established.
    r = avahi_entry_group_commit()(group_);
    if (r < 0) {
      fail("avahi_entry_group_commit", r);
      return;
    }
    // Where the caller left the domain open, the client's value is fetched now, because the log
    // lines on success and on removal need the full record name.
    const char* d = domain_.isNull() ? avahi_client_get_domain_name()(client_) : domain_.c_str();
    if (!d) {
      fail("avahi_client_get_domain_name", avahi_client_errno()(client_));
      return;
    }
    registeredDomain_ = plat::String(d);
    const char* h = host_.isNull() ? avahi_client_get_host_name()(client_) : host_.c_str();
    if (!h) {
      fail("avahi_client_get_host_name", avahi_client_errno()(client_));
      return;
    }
    registeredHost_ = plat::String(h);
    return;
  }
  // Clears the group before another name is tried. The code in r is kept, so the error reported
  // below is that of the add call.
  if (!resetGroup()) return;
  if (r == kErrCollision) {
    // The old count is compared, then raised. With a limit of 2, the counts 0, 1 and 2 would each
    // allow a new name and the fourth collision would give up.
    bool within = collisions_++ <= kMaxCollisions;
    char* alternative = within ? avahi_alternative_service_name()(currentName_.c_str()) : nullptr;
    if (alternative) {
      currentName_ = plat::String(alternative);
      // The library allocated the string, so it has to go back through the library's own free.
      avahi_free()(alternative);
      // The recursion ends because each further collision here raises the count.
      addServices();
      return;
    }
    avahiLog().info(collisions_ > kMaxCollisions ? "too many name collisions - giving up"
                                                 : "could not create alternative service name");
    // Calls failed directly, since the reason has just been logged at info level and fail would
    // add an error line.
    failed(kErrCollision);
    return;
  }
  avahiLog().error("%s", AvahiException("avahi_entry_group_add_service", r).str());
  failed(r);
}

void AvahiRegistration::clientCallback(AvahiClient* c, int state, void* userdata) {
  auto* self = static_cast<AvahiRegistration*>(userdata);
  // While this lives, release only queues the client and group, so the library can finish with
  // them after the callback.
  InCallback in(self->callbackDepth_);
  self->onClient(c, state);
}

void AvahiRegistration::groupCallback(AvahiEntryGroup* g, int state, void* userdata) {
  auto* self = static_cast<AvahiRegistration*>(userdata);
  InCallback in(self->callbackDepth_);
  self->onGroup(g, state);
}

// Turns the client's state into the registration's. After addServices, fail or release the client
// may have been given up, so nothing follows them that uses client_.
void AvahiRegistration::onClient(AvahiClient* c, int state) {
  // Reached during avahi_client_new, before startClient has the return value.
  if (!client_ && creatingClient_) client_ = c;
  // A client already let go may still speak while the library unwinds.
  if (std::find(oldClients_.begin(), oldClients_.end(), c) != oldClients_.end()) return;
  PLAT_ASSERT_MSG(client_ == c, "client == c");
  switch (state) {
    case kClientRunning:
      addServices();
      break;
    case kClientRegistering:
    case kClientCollision:
      // The host's name is about to change, so the published entries are withdrawn. They are added
      // again when the client next reports that it is running.
      if (group_ && !resetGroup()) return;
      currentName_ = requestedName_;
      collisions_ = 0;
      if (state == kClientCollision)
        avahiLog().info(
            "Machine hostname already exists on the network; Avahi daemon is waiting to be "
            "given a new hostname");
      else
        avahiLog().debug("Avahi daemon is re-registering its hostname.");
      avahiError_ = 0;
      setState(kRegistering);
      break;
    case kClientFailure: {
      // Read first, while the client is certainly still there.
      int e = avahi_client_errno()(c);
      if (e == kErrDisconnected) {
        release();
        // Zero delay, but from the timer, so the new client is created outside this callback.
        // Since release has cleared client_, startClient makes a new one, which waits for the
        // daemon because of kClientNoFail.
        reconnectTimer_.start(0);
        avahiError_ = 0;
        setState(kWaiting);
      } else {
        fail("AVAHI_CLIENT_FAILURE", e);
      }
      break;
    }
    case kClientConnecting:
      // No daemon yet: this is a wait, not an error, and the client reports again once it has
      // connected.
      avahiError_ = 0;
      setState(kWaiting);
      break;
    default:
      break;
  }
}

void AvahiRegistration::onGroup(AvahiEntryGroup* g, int state) {
  // Reached during avahi_entry_group_new, before addServices has the return value.
  if (!group_ && creatingGroup_) group_ = g;
  if (std::find(oldGroups_.begin(), oldGroups_.end(), g) != oldGroups_.end()) return;
  PLAT_ASSERT_MSG(group_ == g, "entryGroup == g");
  switch (state) {
    case kGroupFailure:
      fail("AVAHI_ENTRY_GROUP_FAILURE", avahi_client_errno()(client_));
      break;
    case kGroupCollision: {
      // Here the clash appears after the commit, whereas kErrCollision in addServices comes from
      // the add call itself. Either way the next name is derived from the current one, not from
      // the requested one.
      char* alternative = avahi_alternative_service_name()(currentName_.c_str());
      if (alternative) {
        currentName_ = plat::String(alternative);
        avahi_free()(alternative);
        addServices();
      } else {
        avahiLog().info("Could not create alternative service name");
        failed(kErrCollision);
      }
      break;
    }
    // Only here does the service count as registered. The name logged may be an alternative to the
    // requested one.
    case kGroupEstablished:
      avahiLog().info(
          "Registered \"%s\" %s:%d",
          makeMdnsRecordName(currentName_.c_str(), type_.c_str(), registeredDomain_.c_str())
              .c_str(),
          registeredHost_.c_str(), int(port_));
      avahiError_ = 0;
      setState(kRegistered);
      break;
    default:
      break;
  }
}

void AvahiRegistration::fail(const char* function, int code) {
  // The exception serves to format the text and is not thrown, as this often runs inside a library
  // callback.
  avahiLog().error("%s", AvahiException(function, code).str());
  failed(code);
}

// Final: the reconnect timer is stopped, so no new attempt starts by itself. The error is stored
// before setState, so that whoever reacts to the new state can read it.
void AvahiRegistration::failed(int code) {
  avahiError_ = code;
  release();
  reconnectTimer_.stop();
  setState(kFailed);
}

// Clears the members at once but may free later. Until then the lists let onClient and onGroup
// recognise and ignore callbacks from what was given up.
void AvahiRegistration::release() {
  if (group_) oldGroups_.push_back(group_);
  if (client_) oldClients_.push_back(client_);
  group_ = nullptr;
  client_ = nullptr;
  // Freeing the client inside its own callback would pull it from under the library. The timer
  // fires after control is back in the event loop.
  if (callbackDepth_ > 0)
    releaseTimer_.start(0);
  else
    freePending();
}

void AvahiRegistration::freePending() {
  releaseTimer_.stop();
  // Groups first: a group belongs to its client.
  std::vector<AvahiEntryGroup*> groups;
  std::vector<AvahiClient*> clients;
  // Swapped into locals, so the loops are unaffected if something is queued while the library
  // frees these.
  groups.swap(oldGroups_);
  clients.swap(oldClients_);
  for (AvahiEntryGroup* g : groups) avahi_entry_group_free()(g);
  for (AvahiClient* c : clients) avahi_client_free()(c);
}

// Each timer runs once per start, hence false; a timer not known here belongs to the base class.
bool AvahiRegistration::handleTimeout(plat::Timer* timer) {
  if (timer == &reconnectTimer_) {
    startClient();
    return false;
  }
  if (timer == &releaseTimer_) {
    freePending();
    return false;
  }
  return ZcRegistration::handleTimeout(timer);
}

}  // namespace zeroconf
