// A connection to a sound server and what it answers about itself, its sinks
// and its sources. Everything runs on the thread of the capture that owns the
// context, and every wait is a bounded wait of its PulseMainloop.
#pragma once

#include <cstdint>
#include <memory>

#include "kqcore/base/plat/NonCopyable.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/libs/aud/unix/PulseBindings.h"
#include "kqcore/libs/aud/unix/PulseMainloop.h"
#include "kqcore/libs/aud/unix/PulseUserAccess.h"

namespace aud {

struct PulseServerInfo {
  plat::String userName, hostName, serverVersion, serverName;
  pulselib::SampleFormat sampleFormat{};
  plat::String defaultSinkName, defaultSourceName;
  uint32_t cookie = 0;
  pulselib::ChannelMap channelMap{};
};

struct PulseSourceInfo {
  pulselib::SampleFormat sampleFormat{};
  pulselib::ChannelMap channelMap{};
  plat::String name, description, driver;
  uint32_t index = 0;
  pulselib::CVolume volume{};
  uint32_t baseVolume = 0;
  uint64_t latency = 0, configuredLatency = 0;  // microseconds
  bool muted = false;
  int flags = 0;
  int state = 0;
};

struct PulseSinkInfo : PulseSourceInfo {
  uint32_t monitorSourceIndex = 0;
  plat::String monitorSourceName;
};

// Call once at start, before any other thread exists: DISPLAY leaves the
// process environment, so that the client library never opens the X display
// and no connection has to change the environment later. The value is kept
// for the code that needs it (startupDisplay).
void takeDisplayFromEnvironment();
// The DISPLAY taken at start, or null.
const char* startupDisplay();

// True when the whole text reads as an unsigned 32-bit decimal number as
// strtoul reads it (leading blanks and "+" allowed, no "-"): a device index.
bool parsePulseIndex(const char* text, uint32_t& index);

class PulseContext : private plat::NonCopyable {
 public:
  class StateCallback {
   public:
    virtual ~StateCallback() = default;
    // The state of a ready connection changed (a loss).
    virtual void contextStateChanged(PulseContext* context) = 0;
  };

  // Connects and waits until ready; the state callback is installed only
  // then. A cookie is loaded with the library's own loader only (a library
  // without it is plat::DynamicFnLoadFailed). With an owner and a process
  // running as root, the cookie is read and the socket reached with the
  // owner's rights, and the server must be that user's socket ("unix:" and a
  // path). hideDisplay: the client library must not open the X display, for
  // which DISPLAY was taken from the environment at start.
  static std::unique_ptr<PulseContext> connect(PulseMainloop& loop, pa_proplist* props,
                                               StateCallback* callback, const char* server,
                                               const char* cookiePath, bool hideDisplay,
                                               const PulseOwner* owner = nullptr);
  ~PulseContext();

  // Until READY; PulseException "PulseAudio bad state %d" for a final state.
  void waitReady();
  PulseServerInfo getServerInfo();
  // By index when the text is a number (parsePulseIndex), else by name.
  PulseSinkInfo getSinkInfo(const char* text);
  PulseSourceInfo getSourceInfo(const char* text);

  int state() const;
  pa_context* get() const { return ctx_; }
  PulseMainloop& loop() const { return loop_; }

 private:
  PulseContext(PulseMainloop& loop, pa_context* ctx) : loop_(loop), ctx_(ctx) {}
  static void onState(pa_context*, void* self);

  PulseMainloop& loop_;
  pa_context* ctx_;
  StateCallback* callback_ = nullptr;
  // The cookie copy the library reads from; closed after the context goes.
  std::unique_ptr<PulseCookieCopy> cookie_;
};

}  // namespace aud
