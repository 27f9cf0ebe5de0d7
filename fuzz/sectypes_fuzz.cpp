// Security-type phases on a server connection: the first byte chooses the
// type offered (low four bits: the classic password, one of the RA2 family,
// the user-and-password step alone, or above 7 all of them), the protocol
// (bit 4: 4.1, else 3.8) and, for the classic password, whether the target
// answers the challenge rightly (bit 5), so that the rest of the input also
// reaches the initialisation that follows. The rest is what the viewer
// sends after its choice of type. The RA2 types run the user-and-password
// step over their protected streams, which a fuzzer cannot write: with bit
// 6 the target plays the viewer's side of their key exchange with a key of
// its own, and the rest is then a u16 length, that many bytes that go out
// protected (a message per 200 bytes) and the bytes that follow as they
// are, for the types that return to the plain streams. A type of the
// target's own (number 250) runs the step on the plain streams.
#include <cstring>
#include <string>

#include "fuzz/FuzzConn.h"
#include "fuzz/FuzzInput.h"
#include "fuzz/FuzzKeys.h"
#include "kqcore/base/crypto/Sha.h"
#include "kqcore/base/crypto/standalone/AesEax.h"
#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "kqcore/libs/kqauth/OneUserVerifier.h"
#include "kqcore/libs/kqauth/Permissions.h"
#include "kqcore/libs/kqauth/SSession.h"
#include "kqcore/libs/rfb/LoneSConnection.h"
#include "kqcore/libs/rfb/SecTypes.h"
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

std::string bytesOf(rdr::MemOutStream& o) {
  return std::string(reinterpret_cast<const char*>(o.data()), size_t(o.length()));
}

std::string publicWire(const crypto::RsaKey& key) {
  crypto::RsaPublicKey pub;
  pub = key;
  rdr::MemOutStream o;
  pub.write(o, false);
  return bytesOf(o);
}

// The viewer's side of an RA2 exchange: its keys, and the protection of
// what it sends.
class Ra2Viewer {
 public:
  explicit Ra2Viewer(int type) : keyBytes_(rfb::secTypeKeyBits(type) / 8) {}

  // Runs the exchange up to the viewer's proof; false when the server did
  // not follow. `got` holds what the server has written so far.
  bool exchange(io::FdSelectManager& mgr, fuzz::Pair& pair, std::string& got) {
    const std::string serverWire = publicWire(fuzz::serverKey());
    const std::string viewerWire = publicWire(fuzz::viewerKey());
    if (!pair.await(mgr, got, serverWire.size()) ||
        got.compare(got.size() - serverWire.size(), serverWire.size(), serverWire) != 0)
      return false;
    std::string nonce(size_t(keyBytes_), '\x33');
    crypto::RsaPublicKey serverPub;
    serverPub = fuzz::serverKey();
    rdr::MemOutStream msg;
    serverPub.encryptTo(msg, keyBytes_, nonce.data());
    got.clear();
    pair.feed(mgr, viewerWire + bytesOf(msg), &got);
    // The server's nonce under the viewer's key.
    const size_t modulus = size_t(fuzz::viewerKey().length());
    if (!pair.await(mgr, got, 2 + modulus)) return false;
    rdr::MemInStream in(got.data(), int(2 + modulus));
    plat::MBuf<unsigned char> serverNonce(0, true);
    if (!fuzz::viewerKey().decryptPkcs1(in, serverNonce, keyBytes_)) return false;
    std::string up = hash(std::string(reinterpret_cast<const char*>(serverNonce.data()),
                                      size_t(serverNonce.length())),
                          nonce);
    toServer_.setKey(reinterpret_cast<const unsigned char*>(up.data()), keyBytes_);
    pair.feed(mgr, seal(hash(viewerWire, serverWire)));
    return true;
  }

  // One protected message.
  std::string seal(std::string body) {
    const char header[2] = {char(body.size() >> 8), char(body.size() & 0xff)};
    unsigned char tag[16];
    toServer_.encryptMessage(counter_, 16, reinterpret_cast<const unsigned char*>(header), 2,
                             reinterpret_cast<unsigned char*>(body.data()), body.size(), tag, 16);
    for (unsigned char& c : counter_)
      if (++c) break;
    return std::string(header, 2) + body + std::string(reinterpret_cast<const char*>(tag), 16);
  }

 private:
  std::string hash(const std::string& a, const std::string& b) const {
    crypto::Sha sha(keyBytes_ == 16 ? 160 : 256, true);
    sha.update(int(a.size()), a.data());
    sha.update(int(b.size()), b.data());
    unsigned char out[32];
    sha.final(out, sizeof out);
    return std::string(reinterpret_cast<const char*>(out), keyBytes_ == 16 ? 20 : 32);
  }

  int keyBytes_;
  crypto::AesEax toServer_;
  unsigned char counter_[16] = {};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup* setup = new Setup;
  if (size == 0) return 0;
  int pick = data[0] & 15;
  bool v41 = data[0] & 16;
  bool answer = data[0] & 32;
  bool exchange = data[0] & 64;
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
    if (exchange && rfb::secTypeKeyBits(type) > 0) {
      Ra2Viewer viewer(type);
      bool ok = false;
      fuzz::refusalIsFine([&] { ok = viewer.exchange(setup->mgr, pair, got); });
      if (!ok) rest.clear();
      size_t sealed = rest.size() < 2 ? 0 : size_t(uint8_t(rest[0]) << 8 | uint8_t(rest[1]));
      sealed = std::min(sealed, rest.size() < 2 ? 0 : rest.size() - 2);
      std::string wire;
      for (size_t at = 0; at < sealed; at += 200)
        wire += viewer.seal(rest.substr(2 + at, std::min<size_t>(200, sealed - at)));
      if (rest.size() >= 2) wire += rest.substr(2 + sealed);
      rest = wire;
    }
    pair.feed(setup->mgr, rest);
  }
  fuzz::settle(setup->mgr);
  return 0;
}
