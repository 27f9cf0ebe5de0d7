// SDP descriptions as a viewer sends them: what parses must write out and
// parse back to the same text, and the checks and look-ups must refuse bad
// descriptions with plat::Exception alone.
#include <cstdlib>
#include <cstring>

#include "fuzz/FuzzInput.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/libs/rtp/SdpSession.h"

namespace {

plat::LogSrc fuzzLog("SdpFuzz");

void exercise(const rtp::SdpSession& s) {
  fuzz::refusalIsFine([&] { s.validate(); });
  fuzz::refusalIsFine([&] { s.checkPorts(); });
  fuzz::refusalIsFine([&] { s.checkAnswer(s); });
  s.dump(fuzzLog);
  s.hasSsrc(s.allSsrcs().empty() ? 0 : s.allSsrcs().back());
  for (const rtp::SdpMedia& m : s.media) {
    fuzz::refusalIsFine([&] { s.findMedia(m.mid, true); });
    rtp::rtcpFbCommon(m.feedback, m.feedback);
    m.formatsConflict(m.formats);
    rtp::SdpSession rejected("-", s.sessionId, s.sessionVersion);
    rejected.media.push_back(m.makeRejected());
    rejected.toText();
    for (const rtp::MediaFormat& f : m.formats) {
      m.findFormatByName(f.encodingName);
      f.getFmtpParam("apt");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text = fuzz::text(data, size);
  fuzz::refusalIsFine([&] {
    rtp::SdpSession s;
    s.parse(text.c_str());
    plat::String once = s.toText();
    rtp::SdpSession again;
    again.parse(once);
    if (std::strcmp(again.toText().c_str(), once.c_str()) != 0) std::abort();
    exercise(s);
  });
  return 0;
}
