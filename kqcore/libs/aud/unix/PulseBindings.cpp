#include "kqcore/libs/aud/unix/PulseBindings.h"

#include <atomic>
#include <string>

namespace aud::pulselib {

plat::LogSrc& pulseLog() {
  static plat::LogSrc* src = new plat::LogSrc("PulseApi");
  return *src;
}

plat::StringParameter& pulsePathParam() {
  static plat::StringParameter p("_PulsePath", "", "pulse[0]", true);
  return p;
}

const char* libs() {
  // One copy for every binding, so that all come from the same library even
  // when the setting changes later.
  static const std::string* list = new std::string(pulsePathParam().c_str());
  return list->c_str();
}

bool pulseAvailable() {
  if (has_pa_get_library_version()) return true;
  static std::atomic<bool> told{false};
  if (!told.exchange(true))
    pulseLog().error("PulseAudio client library not found (%s): audio is unavailable", libs());
  return false;
}

}  // namespace aud::pulselib
