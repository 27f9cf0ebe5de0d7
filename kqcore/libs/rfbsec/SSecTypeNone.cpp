/*
 * Runs the None type: without a verifier it completes on the first processMsg(), otherwise it
 * suspends the connection until verified() moves the state to 2. The session is created only after
 * that.
 */
#include "kqcore/libs/rfbsec/SSecTypeNone.h"

#include "kqcore/libs/kqauth/SSession.h"
#include "kqcore/libs/rfb/SConnection.h"
#include "kqcore/libs/rfb/SecTypes.h"

namespace rfbsec {

SSecTypeNone::SSecTypeNone(rfb::SProto* proto, kqauth::SSessionNoneFactory* sessions,
                           rfb::SecVerifier* verifier)
    : rfb::SSecType(rfb::kSecTypeNone, proto),
      sessions(sessions),
      verifier(verifier),
      state(verifier ? 0 : 2) {}

bool SSecTypeNone::processMsg() {
  if (state == 0) {
    // Set before the call because a verifier may answer from inside verify(); setting it
    // afterwards would overwrite the 2 from verified() and leave the connection suspended.
    state = 1;
    verifier->verify(getConnection(), this);
  }
  if (state == 1) {
    getConnection()->suspendMsgs(true);
    return false;
  }
  securityComplete();
  setSession(sessions->create("None"));
  return true;
}

void SSecTypeNone::verified() {
  state = 2;
  getConnection()->suspendMsgs(false);
}

SSecTypeNoneFactory::SSecTypeNoneFactory(SSecTypeFactoryMgr* mgr,
                                         kqauth::SSessionNoneFactory* sessions,
                                         rfb::SecVerifier* verifier)
    : SSecTypeFactory(mgr, rfb::kSecTypeNone, 0), sessions(sessions), verifier(verifier) {}

std::unique_ptr<rfb::SSecType> SSecTypeNoneFactory::create(int, rfb::SProto* proto) {
  return std::make_unique<SSecTypeNone>(proto, sessions, verifier);
}

}  // namespace rfbsec
