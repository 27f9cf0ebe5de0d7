/*
 * Holds the two settings behind the choice of packetiser and makes that choice. The settings are
 * read afresh for each new packetiser, so a change leaves existing ones as they are.
 */
#include "kqcore/libs/rtp/VideoPacketiser.h"

#include <strings.h>

#include "kqcore/base/plat/ParameterAlias.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/libs/rtp/ThreadedVideoPacketiser.h"
#include "kqcore/libs/rtp/TimerVideoPacketiser.h"

namespace rtp {

plat::StringParameter& videoPacketiserTypeParam() {
  static plat::StringParameter p("_VideoPacketiserType", "", "Threaded");
  static plat::ParameterAlias alias("_VideoPacketizerType", &p);
  return p;
}

plat::IntParameter& videoPacketiserThreadsMaxParam() {
  static plat::IntParameter p("_VideoPacketizerThreadsMax", "", 4, false, nullptr, 0, 2147483647);
  return p;
}

namespace {
// The settings exist from start-up, so that configuration files can set them.
[[maybe_unused]] const bool paramsDeclared = [] {
  videoPacketiserTypeParam();
  videoPacketiserThreadsMaxParam();
  return true;
}();
}  // namespace

std::unique_ptr<VideoPacketiser> VideoPacketiser::create(Callback* callback) {
  // The name test comes first and ignores case. With the default limit of 4 and four threaded
  // packetisers alive, the next owner gets the timer variant instead of an error.
  if (strcasecmp(videoPacketiserTypeParam().c_str(), "Threaded") == 0 &&
      ThreadedVideoPacketiser::liveCount() < videoPacketiserThreadsMaxParam())
    return std::make_unique<ThreadedVideoPacketiser>(callback);
  return std::make_unique<TimerVideoPacketiser>(callback);
}

}  // namespace rtp
