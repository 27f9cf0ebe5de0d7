// Protocol 5.0 on a server connection, after the version lines. With the
// first byte's bit 0 clear the rest is what the viewer sends: the cipher
// negotiation and the key exchange of the RA4 suites (X25519 and X448),
// RA4ne, RA4-PSK and SignOnly, with the server key fixed. With it set the
// target negotiates a suite whose exchange is a fixed shared secret, runs
// its own cipher core through the notification and the digests, and the
// rest of the input follows as the viewer's messages: the authentication
// flows (their shape chosen by bits 1 and 2, their method by bits 3 and 4:
// user and password, interactive text with a verifier that asks for a user
// name and password, public key with every offered key authorised, or
// single sign-on whose acceptor replies once and then grants) and what
// comes after them.
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/FuzzConn.h"
#include "fuzz/FuzzInput.h"
#include "fuzz/FuzzKeys.h"
#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/libs/kqauth/OneUserVerifier.h"
#include "kqcore/libs/kqauth/SAuthFactory.h"
#include "kqcore/libs/kqauth/SAuthUserPasswd.h"
#include "kqcore/libs/rfb/CipherSuites.h"
#include "kqcore/libs/rfb/LoneSConnection.h"
#include "kqcore/libs/rfb/ViewerCipherCore.h"
#include "kqcore/libs/rfbenc/Encoder.h"
#include "kqcore/libs/rfbsec/FixedSecretCipher.h"
#include "kqcore/libs/rfbsec/SCipherRA4.h"
#include "kqcore/libs/rfbsec/SCipherSignOnly.h"
#include "libs/intText/FakeVerifier_test.h"
#include "libs/intText/SAuthInteractiveText.h"
#include "libs/pubKey/PubkeyVerifier.h"
#include "libs/pubKey/SAuthPubkey.h"
#include "libs/sso/SAuthSSO.h"
#include "libs/sso/ScriptedAcceptor_test.h"

namespace {

using Buf = plat::MBuf<unsigned char>;

constexpr int kFixedSuite = 0x0202;

// Every offered key is the user's; a proof that checks is a session.
struct AnyKey : pubKey::PubkeyVerifier {
  pubKey::KeyIdList findKeys(const pubKey::KeyIdList& offered, const char*,
                             pubKey::KeyCache&) override {
    return offered;
  }
  void verify(kqauth::SConn*, const pubKey::UserKey&, pubKey::KeyCache&,
              pubKey::PubkeyVerifierCallback* callback) override {
    callback->verifyComplete(intText::test::sessionFor("bob", "PublicKey"), nullptr);
  }
  void cancel(kqauth::SConn*) override {}
};

struct Setup {
  Setup()
      : ra4(&real, &keys),
        ra4ne(&real, &keys),
        psk(&real, &keys),
        signOnly(&real, &keys),
        fixed(&fixedSuites),
        userPasswd(&auth, &verifiers),
        interactiveText(&auth, &prompts),
        publicKey(&auth, &anyKey),
        singleSignOn(&auth, &acceptors) {
    fuzz::serverKey();
    rfb::registerAllEncoders();
    rfb::registerSProtoFactories(false);
    real.cipherSuites = {0x0202, 0x0303, 0x0b03, 0x0204, 0x0602, 0x0703, 0x0f03, 0x0101};
    fixedSuites.cipherSuites = {kFixedSuite};
    verifiers.setVerifier(&bob, true);
    auth.noneFactory = &kqauth::SSessionAnonFactory::instance();
    prompts.onBegin = [](kqauth::SConn*, intText::InteractiveTextVerifierCallback* cb) {
      cb->sendPrompt(intText::test::userAndPassword(), nullptr, false);
    };
    prompts.onContinue = [](kqauth::SConn*, intText::InteractiveTextVerifierCallback* cb,
                            const intText::ResponseMap& answers) {
      auto user = answers.find(plat::String("user"));
      bool bob =
          user != answers.end() && user->second->typeId() == kqexpr::ExpressionType::kStr &&
          std::strcmp(static_cast<const kqexpr::ExpressionStr&>(*user->second).text(), "bob") == 0;
      cb->verificationComplete(bob ? intText::test::sessionFor("bob", "Prompt") : nullptr, nullptr);
    };
  }
  io::FdSelectManager mgr;
  fuzz::FixedKeys keys;
  rfbsec::SCipherFactoryMgr real;
  rfbsec::SCipherRA4Factory ra4;
  rfbsec::SCipherRA4neFactory ra4ne;
  rfbsec::SCipherRA4PskFactory psk;
  rfbsec::SCipherSignOnlyFactory signOnly;
  rfbsec::SCipherFactoryMgr fixedSuites;
  rfbsec::FixedSecretFactory fixed;
  kqauth::OneUserVerifier bob{"SystemAuth", "bob", "pw"};
  kqauth::UserPasswdVerifierMgr verifiers;
  kqauth::SAuthFactoryMgr auth;
  kqauth::SAuthUserPasswdFactory userPasswd;
  intText::test::FakeVerifier prompts;
  intText::SAuthInteractiveTextFactory interactiveText;
  AnyKey anyKey;
  pubKey::SAuthPubkeyFactory publicKey;
  sso::test::ScriptedFactory acceptors;
  sso::SAuthSSOFactory singleSignOn;
};

// The next whole single-frame message from the server: its type and body.
bool nextMsg(io::FdSelectManager& mgr, fuzz::Pair& pair, std::string& got, int& type,
             std::string& body) {
  if (!pair.await(mgr, got, 2)) return false;
  size_t len = ((uint8_t(got[0]) << 8) | uint8_t(got[1])) & 0x7fff;
  if (len < 2 || !pair.await(mgr, got, 2 + len)) return false;
  type = (uint8_t(got[2]) << 8) | uint8_t(got[3]);
  body = got.substr(4, len - 2);
  got.erase(0, 2 + len);
  return true;
}

// Negotiates the fixed suite and answers the server's notification and
// digest as a viewer would; false when the server did not follow.
bool establish(io::FdSelectManager& mgr, fuzz::Pair& pair) {
  std::string neg(32, '\x11');
  neg += std::string("\x00\x01", 2) + char(kFixedSuite >> 8) + char(kFixedSuite & 0xff);
  neg += std::string("\x00\x00\x00", 3);
  rfb::ViewerMsgWriter first;
  first.startMsg(21)->writeBytes(neg.data(), int(neg.size()));
  first.endMsg(true);
  std::string got;
  pair.feed(mgr, first.out, &got, 8);
  int type;
  std::string reply, notification, digest;
  if (!nextMsg(mgr, pair, got, type, reply) || type != 21 || reply.size() != 34) return false;
  int n1, n2;
  if (!nextMsg(mgr, pair, got, n1, notification) || !nextMsg(mgr, pair, got, n2, digest))
    return false;
  rfb::ViewerCipherCore viewer{rfb::CipherSuite(kFixedSuite)};
  Buf serverRandom(reinterpret_cast<const unsigned char*>(reply.data()), 32, true);
  Buf clientRandom(reinterpret_cast<const unsigned char*>(neg.data()), 32, true);
  viewer.core.setCookies(
      clientRandom, serverRandom,
      rfb::encodeCipherNegotiation(rfb::Version(5, 0), {rfb::CipherSuite(kFixedSuite)}, false, {},
                                   rfb::Version(5, 0), rfb::CipherSuite(kFixedSuite)));
  viewer.core.setSharedSecret(rfbsec::fixedSecret(), Buf(0, true));
  rdr::MemInStream n(notification.data(), int(notification.size()));
  viewer.core.processMsg(n);
  viewer.core.completeKeyExchange(nullptr);
  rdr::MemInStream d(digest.data(), int(digest.size()));
  viewer.core.verifyDigest(d, 0, nullptr);
  pair.feed(mgr, viewer.writer.out, nullptr, 8);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup* setup = new Setup;
  if (size == 0) return 0;
  bool keyed = data[0] & 1;
  uint32_t method = 1 + ((data[0] >> 3) & 3);
  kqauth::AuthStep step{method, plat::String(method == 1 ? "SystemAuth" : "")};
  switch ((data[0] >> 1) & 3) {
    case 0:
      setup->auth.flows = {kqauth::AuthFlow{}};
      break;
    case 1:
      setup->auth.flows = {kqauth::AuthFlow{step}};
      break;
    case 2:
      setup->auth.flows = {kqauth::AuthFlow{step}, kqauth::AuthFlow{}};
      break;
    default:
      setup->auth.flows = {kqauth::AuthFlow{step, step}};
      break;
  }
  setup->acceptors.steps = {sso::test::replyStep(4), sso::test::sessionStep("bob")};
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  fuzz::Pair pair;
  {
    rfb::LoneV5SConnection owner(new io::FdIo(pair.near(), true, false),
                                 keyed ? &setup->fixedSuites : &setup->real, &setup->auth);
    owner.conn.framebuffer = rfb::Rect(0, 0, 64, 32);
    owner.conn.start();
    std::string got;
    pair.feed(setup->mgr, "RFB 005.000\n", &got, 8);
    bool ok = true;
    fuzz::refusalIsFine([&] { ok = !keyed || establish(setup->mgr, pair); });
    if (ok) pair.feed(setup->mgr, rest);
  }
  fuzz::settle(setup->mgr);
  return 0;
}
