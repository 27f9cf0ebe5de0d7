// Security-type phases on a server connection: the first byte chooses the
// type offered (low four bits: the classic password, one of the RA2 family,
// the user-and-password step alone, or above 7 all of them), the protocol
// (bit 4: 4.1, else 3.8) and, for the classic password, whether the target
// answers the challenge rightly (bit 5), so that the rest of the input also
// reaches the initialisation that follows. The rest is what the viewer
// sends after its choice of type. The RA2 types run the user-and-password
// step over their protected streams, which a fuzzer cannot write; a type of
// the target's own (number 250) runs it on the plain streams.
#include <string>

#include "fuzz/FuzzConn.h"
#include "fuzz/FuzzKeys.h"
#include "kqcore/base/io/FdIo.h"
#include "kqcore/libs/kqauth/OneUserVerifier.h"
#include "kqcore/libs/kqauth/Permissions.h"
#include "kqcore/libs/kqauth/SSession.h"
#include "kqcore/libs/rfb/LoneSConnection.h"
#include "kqcore/libs/rfbenc/Encoder.h"
#include "kqcore/libs/rfbsec/SSecTypeNone.h"
#include "kqcore/libs/rfbsec/SSecTypeRA2.h"
#include "kqcore/libs/rfbsec/SSecTypeTvqAuth.h"
#include "kqcore/libs/rfbsec/SSecTypeUserPasswd.h"

namespace {

const char kPassword[] = "secret";

class Backend : public rfbsec::SSecTypeTvqAuth::Backend {
 public:
  plat::SecureString getPassword(bool) override { return plat::SecureString(kPassword); }
  std::unique_ptr<kqauth::SSession> createSession() override {
    return std::make_unique<kqauth::SSessionWithPerms>("", "TvqAuth", kqauth::Permissions("d"));
  }
};

constexpr int kUserPasswdAlone = 250;

class UserPasswdAlone : public rfbsec::SSecTypeFactory {
 public:
  UserPasswdAlone(rfbsec::SSecTypeFactoryMgr* mgr, kqauth::UserPasswdVerifier* verifier)
      : SSecTypeFactory(mgr, kUserPasswdAlone, 0), verifier(verifier) {}
  std::unique_ptr<rfb::SSecType> create(int number, rfb::SProto* proto) override {
    return std::make_unique<rfbsec::SSecTypeUserPasswd>(number, proto, verifier);
  }

 private:
  kqauth::UserPasswdVerifier* verifier;
};

struct Setup {
  Setup()
      : none(&registry, &kqauth::SSessionAnonFactory::instance()),
        classic(&registry, &backend),
        ra2(&registry, &verifier, &keys),
        userPasswd(&registry, &verifier) {
    fuzz::serverKey();
    rfb::registerAllEncoders();
    rfb::registerSProtoFactories(false);
  }
  io::FdSelectManager mgr;
  rfbsec::SSecTypeFactoryMgr registry;
  Backend backend;
  kqauth::OneUserVerifier verifier{"Fuzz", "alice", kPassword};
  fuzz::FixedKeys keys;
  rfbsec::SSecTypeNoneFactory none;
  rfbsec::SSecTypeTvqAuthFactory classic;
  rfbsec::SSecTypeRA2Factory ra2;
  UserPasswdAlone userPasswd;
};

const int kTypes[] = {2, 5, 6, 13, 129, 130, 133, kUserPasswdAlone};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup* setup = new Setup;
  if (size == 0) return 0;
  int pick = data[0] & 15;
  bool v41 = data[0] & 16;
  bool answer = data[0] & 32;
  int type = kTypes[pick % 8];
  if (pick < 8)
    setup->registry.secTypes = {type};
  else
    setup->registry.secTypes = {2, 5, 6, 13, 129, 130, 133, kUserPasswdAlone, 1};
  std::string start = v41 ? "RFB 004.001\n" : "RFB 003.008\n";
  start += char(type);
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  fuzz::Pair pair;
  {
    rfb::LoneSConnection owner(new io::FdIo(pair.near(), true, false), &setup->registry);
    owner.conn.framebuffer = rfb::Rect(0, 0, 64, 32);
    owner.conn.start();
    std::string got;
    pair.feed(setup->mgr, start, &got);
    if (type == 2 && answer && got.size() >= 16) {
      // The challenge is the last thing the server wrote.
      unsigned char response[16];
      std::memcpy(response, got.data() + got.size() - 16, 16);
      rfbsec::tvqAuthEncryptChallenge(kPassword, response, 16);
      rest.insert(0, reinterpret_cast<const char*>(response), 16);
    }
    pair.feed(setup->mgr, rest);
  }
  fuzz::settle(setup->mgr);
  return 0;
}
