// The property list that names this program to the sound server.
#pragma once

#include <memory>
#include <string>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/libs/aud/unix/PulseBindings.h"

namespace aud {

// "_PulseMediaRole": the "media.role" of the capture's streams.
plat::StringParameter& pulseMediaRoleParam();

struct PulseProplistFree {
  void operator()(pa_proplist* p) const;
};
using PulseProplist = std::unique_ptr<pa_proplist, PulseProplistFree>;

// The display name without the registered-trademark sign. AppInfo's own form
// of this shares one buffer and is for the main thread only; captures run on
// a thread of their own.
std::string pulseAppName();

// "application.name", "application.version" and, when given,
// "application.icon_name". PulseException "pa_proplist_new" when the list
// cannot be made.
PulseProplist makePulseProplist(const char* iconName);
// "media.role" from "_PulseMediaRole".
void setPulseMediaRole(pa_proplist* props);

// A non-zero result is logged (debug, "PulseApi") as the PulseError it would
// make; nothing is thrown.
void checkPulseResult(int code, const char* function);

// Runs an owner's callback for the library: a failure may not unwind through
// the library's own frames, so it is logged (error, "PulseApi") and ends there.
template <typename F>
void callFromPulse(const char* what, F&& f) noexcept {
  try {
    f();
  } catch (const plat::Exception& e) {
    pulselib::pulseLog().error("%s: %s", what, e.str());
  } catch (...) {
    pulselib::pulseLog().error("%s: unknown failure", what);
  }
}

}  // namespace aud
