// The server's long-lived RSA key: the feature hands it to the security
// types, makes sure one exists once the server has started, offers
// "-generatekeys [force]" and "-dumpPublicKey", and its module shows the
// key's signature and catchphrase.
#pragma once

#include "kqcore/base/crypto/RsaPrivateKeyStore.h"
#include "kqcore/base/plat/String.h"
#include "libs/score/SFeature.h"

namespace plat {
class StringParameter;
}

namespace smisc {

// `RsaPrivateKeyFile`.
plat::StringParameter& rsaPrivateKeyFileParam();

// The key as a person reads it: six words of the signature's 8 bytes in two
// sentences ("Abc def ghi. Jkl mno pqr"), with a final "." on request.
plat::String rsaKeyCatchphrase(const crypto::RsaKey& key, bool fullStop);

// Where the public key comes from when a coprocess holds the private one.
class PublicKeyProvider {
 public:
  virtual ~PublicKeyProvider() = default;
  virtual void getPublicKey(crypto::RsaPublicKey& key) = 0;
  virtual void generateKey(crypto::RsaPrivateKeyStore::Callback* progress) = 0;
};

class FeatureRsaKey : public score::SFeature,
                      public crypto::RsaPrivateKeyGetter,
                      public crypto::RsaPublicKeyGetter {
 public:
  FeatureRsaKey(const char* name, score::SFeatureManager* manager);

  void requestPrivateKey(crypto::RsaPrivateKeyReady* cb) override;
  void cancelPrivateKeyRequest(crypto::RsaPrivateKeyReady* cb) override;
  void requestPublicKey(crypto::RsaPublicKeyReady* cb) override;
  void cancelPublicKeyRequest(crypto::RsaPublicKeyReady* cb) override;

  bool processArg(char*** cursor) override;
  void serverStarted() override;
  void printCommandUsage(FILE* out, bool all) override;
  score::SModule* createModule(score::SModuleMgr* core) override;

  void setPublicKeyProvider(PublicKeyProvider* provider) noexcept { provider_ = provider; }

 protected:
  virtual crypto::RsaPrivateKeyStore& keyStore() = 0;

 private:
  void generateKeys(bool force);
  void dumpPublicKey();

  PublicKeyProvider* provider_ = nullptr;
};

// "RsaKeyFile": the key in the file `RsaPrivateKeyFile` names (read once,
// environment references expanded).
class FeatureRsaKeyFile : public FeatureRsaKey {
 public:
  explicit FeatureRsaKeyFile(score::SFeatureManager* manager);

 protected:
  crypto::RsaPrivateKeyStore& keyStore() override;
};

}  // namespace smisc
