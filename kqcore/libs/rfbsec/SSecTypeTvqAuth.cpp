/*
 * Serves a password check by challenge and response, as a state machine that processMsg advances.
 * With a verifier, messages are suspended until verified() moves the state on; without one, the
 * challenge goes out on the first call. The viewer's answer is compared with the server's own
 * encryption of the same challenge, and a match gives the connection a session from the backend.
 * The factory asks the backend for a password when the type is offered, and the check fetches it
 * again, so it may have gone in between.
 */
#include "kqcore/libs/rfbsec/SSecTypeTvqAuth.h"

#include <cstring>

#include "kqcore/base/plat/Des.h"
#include "kqcore/base/rdr/InStream.h"
#include "kqcore/base/rdr/OutStream.h"
#include "kqcore/libs/kqauth/AuthErrors.h"
#include "kqcore/libs/kqauth/KqauthMessages.h"
#include "kqcore/libs/kqauth/SSession.h"
#include "kqcore/libs/rfb/SConnection.h"
#include "kqcore/libs/rfb/SecTypes.h"
#include "kqcore/libs/rfbsec/SecBytes.h"

namespace rfbsec {

namespace {
[[maybe_unused]] const int sSecTypeTvqAuthRegistered = (kqauth::registerKqauthMessages(), 0);
}

// Encrypts in place, block by block: length 16 handles offsets 0 and 8, and a tail shorter than 8
// bytes would stay as it was.
void tvqAuthEncryptChallenge(const char* wirePassword, unsigned char* challenge, int length) {
  unsigned char key[8] = {};
  // "longpassword" gives n = 8 and the key "longpass"; "secret" gives 6 and leaves two zero bytes.
  size_t n = strnlen(wirePassword, sizeof key);
  memcpy(key, wirePassword, n);
  plat::DesSchedule ks;
  plat::desSetKeyEncrypt(&ks, key);
  for (int i = 0; i + 8 <= length; i += 8) plat::desCryptBlock(&ks, challenge + i, challenge + i);
  plat::desClearSchedule(&ks);
  plat::secureZero(key, sizeof key);
}

SSecTypeTvqAuth::SSecTypeTvqAuth(rfb::SProto* proto, Backend* backend, rfb::SecVerifier* verifier)
    : rfb::SSecType(rfb::kSecTypeTvqAuth, proto),
      state(verifier ? 0 : 2),
      backend(backend),
      verifier(verifier) {}

SSecTypeTvqAuth::~SSecTypeTvqAuth() {
  plat::secureZero(challenge, sizeof challenge);
  plat::secureZero(response, sizeof response);
}

bool SSecTypeTvqAuth::processMsg() {
  rfb::SConnection* conn = getConnection();
  if (state == 0) {
    // Set before the call, because the verifier may call verified() from inside verify(); setting
    // it afterwards would overwrite the 2 and leave the connection waiting.
    state = 1;
    verifier->verify(conn, this);
    if (state != 2) {
      conn->suspendMsgs(true);
      return false;
    }
  }
  if (state == 1) {
    conn->suspendMsgs(true);
    return false;
  }
  if (state == 2) {
    fillRandom(challenge, kChallengeSize);
    rdr::OutStream* os = conn->getOutStream();
    os->writeBytes(challenge, kChallengeSize);
    os->flush();
    state = 3;
    return false;
  }
  rdr::InStream* is = conn->getInStream();
  readInto(*is, response, kChallengeSize);
  is->setCheckpoint();
  securityComplete();
  return checkResponse();
}

// Turns the challenge into the expected answer and then wipes it, so it can run only once per
// challenge.
bool SSecTypeTvqAuth::checkResponse() {
  rfb::SConnection* conn = getConnection();
  {
    plat::SecureString password = backend->getPassword(true);
    // An empty password would admit anyone who encrypts with the zero key.
    if (password.empty()) throw kqauth::AuthError("No password specified for TVQ authentication.");
    tvqAuthEncryptChallenge(conn->stringToWire(password.c_str()), challenge, kChallengeSize);
  }
  conn->stringToWire("");
  // The time taken must not tell how many leading bytes of a guess were right.
  bool equal = plat::constantTimeEqual(challenge, response, kChallengeSize);
  plat::secureZero(challenge, sizeof challenge);
  if (!equal) throw kqauth::AuthFailure(kqauth::kqauthText("kqauth_bad_userpasswd"));
  setSession(backend->createSession());
  return true;
}

// Runs either inside verify(), where processMsg then goes straight on to the challenge, or later,
// where lifting the suspension lets processMsg continue.
void SSecTypeTvqAuth::verified() {
  state = 2;
  getConnection()->suspendMsgs(false);
}

SSecTypeTvqAuthFactory::SSecTypeTvqAuthFactory(SSecTypeFactoryMgr* mgr,
                                               SSecTypeTvqAuth::Backend* backend,
                                               rfb::SecVerifier* verifier)
    : SSecTypeFactory(mgr, rfb::kSecTypeTvqAuth, 0), backend(backend), verifier(verifier) {}

std::unique_ptr<rfb::SSecType> SSecTypeTvqAuthFactory::create(int, rfb::SProto* proto) {
  return std::make_unique<SSecTypeTvqAuth>(proto, backend, verifier);
}

// Passes false for logProblems, as a missing password here only withholds the type; checkResponse
// passes true because there it is an error.
bool SSecTypeTvqAuthFactory::isAvailable(int, const io::IoFlag&) {
  return !backend->getPassword(false).empty();
}

}  // namespace rfbsec
