/*
 * Connects to a PulseAudio server and queries its sinks, sources and general data, giving the
 * asynchronous client library a blocking interface. connect() prepares the cookie, starts the
 * connection and steps the main loop until the context is ready. Each query starts an operation,
 * runs the loop until it ends and takes the answer from a vector that a C callback filled with
 * copies. A failed connection or an empty answer is thrown. takeDisplayFromEnvironment() belongs
 * at program start, ahead of any connect() with hideDisplay.
 */
#include "kqcore/libs/aud/unix/PulseContext.h"

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "kqcore/base/plat/NumParse.h"
#include "kqcore/libs/aud/unix/PulseException.h"
#include "kqcore/libs/aud/unix/PulseProplist.h"

namespace aud {

using namespace pulselib;

namespace {

// Never freed, so the pointer startupDisplay() returns stays valid. Null when DISPLAY was not set
// or has not been taken yet.
std::string* takenDisplay = nullptr;

// Constructing from null is avoided, and a missing text stays recognisable: getServerInfo() tests
// for it with isNull().
plat::String copy(const char* text) {
  return text ? plat::String(text) : plat::String();
}

// The fields sinks and sources share.
template <typename Info>
void copyDevice(PulseSourceInfo& out, const Info& in) {
  out.sampleFormat = in.sampleFormat;
  out.channelMap = in.channelMap;
  out.name = copy(in.name);
  out.description = copy(in.description);
  out.driver = copy(in.driver);
  out.index = in.index;
  out.volume = in.volume;
  out.baseVolume = in.baseVolume;
  out.latency = in.latency;
  out.configuredLatency = in.configuredLatency;
  out.muted = in.mute != 0;
  out.flags = in.flags;
  out.state = in.state;
}

void onSink(pa_context*, const SinkInfo* in, int eol, void* ud) {
  // A list ends with an extra call that has eol set and no record, and a failed lookup ends the
  // same way. Nothing is added then, so device() sees an unknown name as an empty vector.
  if (eol || !in) return;
  PulseSinkInfo out;
  copyDevice(out, *in);
  out.monitorSourceIndex = in->monitor;
  out.monitorSourceName = copy(in->monitorName);
  static_cast<std::vector<PulseSinkInfo>*>(ud)->push_back(std::move(out));
}

void onSource(pa_context*, const SourceInfo* in, int eol, void* ud) {
  if (eol || !in) return;
  PulseSourceInfo out;
  copyDevice(out, *in);
  static_cast<std::vector<PulseSourceInfo>*>(ud)->push_back(std::move(out));
}

void onServer(pa_context*, const ServerInfo* in, void* ud) {
  // Server data comes in a single call without eol; null stands for failure.
  if (!in) return;
  PulseServerInfo out;
  out.userName = copy(in->userName);
  out.hostName = copy(in->hostName);
  out.serverVersion = copy(in->serverVersion);
  out.serverName = copy(in->serverName);
  out.sampleFormat = in->sampleFormat;
  out.defaultSinkName = copy(in->defaultSinkName);
  out.defaultSourceName = copy(in->defaultSourceName);
  out.cookie = in->cookie;
  out.channelMap = in->channelMap;
  static_cast<std::vector<PulseServerInfo>*>(ud)->push_back(std::move(out));
}

// In a server the library forks itself: signals as a new program expects.
void atFork() {
  // An ignored signal stays ignored across exec, unlike one with a handler, so the new server
  // would inherit this process's setting.
  signal(SIGPIPE, SIG_DFL);
}
const SpawnApi kSpawnApi = {nullptr, nullptr, atFork};

// Runs `op` (made by `function`) to its end; its callback fills the records.
void collect(PulseContext& c, pa_operation* op, const char* function) {
  // Null means the request was never issued and no callback will come; the reason is in the
  // context's error number.
  if (!op) throw PulseError(function, pa_context_errno()(c.get()));
  c.loop().runOperation(op);
}

// Looks a device up by index when the text is a number and by name otherwise, null included. The
// bindings are passed uncalled, so only the one that is used gets bound.
template <typename T, typename ByIndex, typename ByName, typename Cb>
T device(PulseContext& c, const char* text, ByIndex byIndex, const char* byIndexName, ByName byName,
         const char* byNameName, Cb cb) {
  std::vector<T> records;
  uint32_t index = 0;
  pa_operation* op;
  const char* function;
  if (parsePulseIndex(text, index)) {
    op = byIndex()(c.get(), index, cb, &records);
    function = byIndexName;
  } else {
    op = byName()(c.get(), text, cb, &records);
    function = byNameName;
  }
  // The callback writes into the local vector, so the operation has to be over before this
  // function returns.
  collect(c, op, function);
  if (records.empty()) {
    if constexpr (std::is_same_v<T, PulseSinkInfo>)
      throw PulseException(0, "PulseAudio sink not found: %s", text ? text : "");
    else
      throw PulseException(0, "PulseAudio source not found: %s", text ? text : "");
  }
  return std::move(records.front());
}

}  // namespace

// Must run before other threads exist, since unsetenv() races with getenv() elsewhere. Later calls
// return early; otherwise they would replace the saved value with null.
void takeDisplayFromEnvironment() {
  static bool taken = false;
  if (taken) return;
  taken = true;
  const char* display = getenv("DISPLAY");
  // Copied first, because unsetenv() may invalidate what getenv() returned.
  takenDisplay = display ? new std::string(display) : nullptr;
  unsetenv("DISPLAY");
}

const char* startupDisplay() {
  return takenDisplay ? takenDisplay->c_str() : nullptr;
}

bool parsePulseIndex(const char* text, uint32_t& index) {
  if (!text) return false;
  const char* cursor = text;
  unsigned v = 0;
  // The whole text must be a number: "12" gives 12, while "12.monitor" stops at the dot and counts
  // as a name. On failure index is left untouched.
  if (!plat::strToUInt(v, &cursor) || cursor == text || *cursor != '\0') return false;
  index = v;
  return true;
}

std::unique_ptr<PulseContext> PulseContext::connect(PulseMainloop& loop, pa_proplist* props,
                                                    StateCallback* callback, const char* server,
                                                    const char* cookiePath, bool hideDisplay,
                                                    const PulseOwner* owner) {
  if (hideDisplay && getenv("DISPLAY")) {
    // Changing the environment now would race the process's other threads.
    static std::atomic<bool> told{false};
    if (!told.exchange(true))
      pulseLog().debug("DISPLAY is still in the environment: it was not taken at start");
  }
  bool forOwner = owner && actsForOwner(*owner);
  const char* socketPath = nullptr;
  if (forOwner) {
    // "unix:/run/x/native" becomes "/run/x/native"; a bare path or null passes through unchanged.
    socketPath = server && strncmp(server, "unix:", 5) == 0 ? server + 5 : server;
    checkPulseSocket(socketPath, *owner);
  }
  // Without the library's own loader the cookie could only be passed through
  // the process environment: such a library counts as unusable.
  auto loadCookie = cookiePath ? pa_context_load_cookie_from_file() : nullptr;

  // The cookie loader is bound before this, so a library lacking it throws while there is no
  // context to release.
  pa_context* ctx = pa_context_new_with_proplist()(loop.api(), pulseAppName().c_str(), props);
  if (!ctx) throw PulseException("pa_context_new_with_proplist");
  // From here on each throw releases ctx through the destructor.
  std::unique_ptr<PulseContext> c(new PulseContext(loop, ctx));
  if (cookiePath) {
    int r;
    if (forOwner) {
      // The library may read the file only when it authenticates: the copy
      // lives as long as the context.
      c->cookie_ = std::make_unique<PulseCookieCopy>(cookiePath, *owner);
      r = loadCookie(ctx, c->cookie_->path());
    } else {
      r = loadCookie(ctx, cookiePath);
    }
    if (r != 0) throw PulseError("pa_context_load_cookie_from_file", r);
  }
  int r;
  {
    // The connect() itself runs with the owner's rights too.
    PulseFsIdentity as(forOwner ? *owner : PulseOwner{0, 0});
    // Success only means that connecting has begun; waitReady() sees it through, outside the scope
    // of the owner's rights.
    r = pa_context_connect()(ctx, server, 0, &kSpawnApi);
  }
  if (r != 0) throw PulseError("pa_context_connect", pa_context_errno()(ctx));
  c->waitReady();
  // Set only now, so the caller hears of changes after the ready state; earlier failures reach it
  // as exceptions. The raw pointer given to the library stays good when the unique_ptr is moved.
  c->callback_ = callback;
  pa_context_set_state_callback()(ctx, onState, c.get());
  return c;
}

PulseContext::~PulseContext() {
  // The callbacks go first: disconnecting changes the state, and onState() would then reach an
  // object being destroyed.
  pa_context_set_state_callback()(ctx_, nullptr, nullptr);
  pa_context_set_subscribe_callback()(ctx_, nullptr, nullptr);
  pa_context_disconnect()(ctx_);
  pa_context_unref()(ctx_);
}

void PulseContext::onState(pa_context*, void* self) {
  auto* c = static_cast<PulseContext*>(self);
  if (c->callback_)
    callFromPulse("contextStateChanged", [c] { c->callback_->contextStateChanged(c); });
}

int PulseContext::state() const {
  return pa_context_get_state()(ctx_);
}

void PulseContext::waitReady() {
  PulseWait wait(loop_);
  for (;;) {
    // Checked before each step, so a context that is already ready returns without waiting for an
    // event that may not come.
    int s = state();
    if (s == kContextReady) return;
    if (s == kContextUnconnected || s == kContextFailed || s == kContextTerminated)
      throw PulseException(0, "PulseAudio bad state %d", s);
    wait.step();
  }
}

PulseServerInfo PulseContext::getServerInfo() {
  std::vector<PulseServerInfo> records;
  collect(*this, pa_context_get_server_info()(ctx_, onServer, &records),
          "pa_context_get_server_info");
  for (PulseServerInfo& info : records)
    if (!info.serverName.isNull()) return std::move(info);
  throw PulseException("PulseAudio no server_info");
}

PulseSinkInfo PulseContext::getSinkInfo(const char* text) {
  return device<PulseSinkInfo>(
      *this, text, pa_context_get_sink_info_by_index, "pa_context_get_sink_info_by_index",
      pa_context_get_sink_info_by_name, "pa_context_get_sink_info_by_name", onSink);
}

// Given the monitorSourceName from getSinkInfo(), this finds the source that records what the sink
// plays.
PulseSourceInfo PulseContext::getSourceInfo(const char* text) {
  return device<PulseSourceInfo>(
      *this, text, pa_context_get_source_info_by_index, "pa_context_get_source_info_by_index",
      pa_context_get_source_info_by_name, "pa_context_get_source_info_by_name", onSource);
}

}  // namespace aud
