// The server's long-lived RSA private key: loaded from storage or, when
// there is none and generation is allowed, generated in timer-driven slices
// (or in one blocking run) and stored; requests that arrive meanwhile wait
// in a queue and are all answered when the key is ready. All of it runs on
// one thread (the server's main loop).
#pragma once

#include <vector>

#include "kqcore/base/crypto/MbedTlsException.h"
#include "kqcore/base/crypto/RsaKey.h"
#include "kqcore/base/plat/String.h"

namespace rdr {
class InStream;
class OutStream;
}  // namespace rdr

namespace crypto {

// The default of the server's `RsaPrivateKeyFile` setting.
constexpr const char* kDefaultRsaPrivateKeyFile = "$TVQ_PROFILE_DIR/private.key";

// Receives the public part of the server key. The key lives only for the
// call: a receiver that needs it later copies it.
class RsaPublicKeyReady {
 public:
  virtual ~RsaPublicKeyReady() = default;
  virtual void publicKeyReady(RsaPublicKey* key) = 0;
};

class RsaPrivateKeyGetter {
 public:
  // Answered before the call returns when the key is stored, else queued
  // until a generation ends; may throw (RsaPrivateKeyMissing, load errors).
  virtual void requestPrivateKey(RsaPrivateKeyReady* cb) = 0;
  virtual void cancelPrivateKeyRequest(RsaPrivateKeyReady* cb) = 0;
  virtual ~RsaPrivateKeyGetter() = default;
};

class RsaPublicKeyGetter {
 public:
  virtual void requestPublicKey(RsaPublicKeyReady* cb) = 0;
  virtual void cancelPublicKeyRequest(RsaPublicKeyReady* cb) = 0;
  virtual ~RsaPublicKeyGetter() = default;
};

// No stored key, and none may or will be generated.
class RsaPrivateKeyMissing : public MbedTlsException {
 public:
  RsaPrivateKeyMissing();
};

class RsaPrivateKeyStore : public RsaPrivateKeyGetter,
                           public RsaPublicKeyGetter,
                           private RsaPrivateKeyReady {
 public:
  class Callback {
   public:
    virtual ~Callback() = default;
    // True when a generation starts, false when it has ended.
    virtual void generating(bool started) = 0;
  };

  // Prints "Generating private key..." and, on the same line, "done", in
  // the calling thread's language.
  class CmdLineGenCallback : public Callback {
   public:
    void generating(bool started) override;
  };

  // `hex`: the stored form is lower-case hex text of the private wire form.
  RsaPrivateKeyStore(Callback* cb, bool generateIfMissing, bool hex);
  // Stops a running generation; waiting requesters are dropped uncalled.
  ~RsaPrivateKeyStore() override;
  RsaPrivateKeyStore(const RsaPrivateKeyStore&) = delete;
  RsaPrivateKeyStore& operator=(const RsaPrivateKeyStore&) = delete;

  void setCallback(Callback* cb) { cb_ = cb; }

  void requestPrivateKey(RsaPrivateKeyReady* cb) override;
  void cancelPrivateKeyRequest(RsaPrivateKeyReady* cb) override;
  void requestPublicKey(RsaPublicKeyReady* cb) override;
  void cancelPublicKeyRequest(RsaPublicKeyReady* cb) override;

  // Loads the stored key's public part; false when there is none. Never
  // generates.
  bool getPublicKey(RsaPublicKey& key);
  // With tryLoad and a stored key: true. Else false, after starting a
  // generation unless one is running.
  bool obtainKey(bool tryLoad, bool async);
  // Starts a generation unless one is running.
  void generateKey(bool async);
  bool generating() const { return generated_ != nullptr; }
  // Whether the last generated key could not be stored (it is still used).
  bool storeFailed() const { return storeFailed_; }

  // The private wire form, as hex text when the store's flag says so. The
  // key read is checked.
  void readKeyFrom(RsaPrivateKey& key, rdr::InStream& is);
  void writeKeyTo(const RsaPrivateKey& key, rdr::OutStream& os);

 protected:
  // Reads the stored key; false when there is none.
  virtual bool load(RsaPrivateKey& key) = 0;
  virtual void store(const RsaPrivateKey& key) = 0;

 private:
  // The end of a generation.
  void privateKeyReady(RsaPrivateKey* key) override;
  void startGeneration(bool async);

  Callback* cb_;
  std::vector<RsaPrivateKeyReady*> privateWaiting_;
  std::vector<RsaPublicKeyReady*> publicWaiting_;
  RsaPrivateKey* generated_ = nullptr;
  bool storeFailed_ = false;
  bool generateIfMissing_;
  bool hex_;
};

// The store over one key file, written privately (0600 in directories made
// 0700) through a transacted file, so that the old key stays until the new
// one is completely on disk.
class RsaPrivateKeyStoreFile : public RsaPrivateKeyStore {
 public:
  // An empty path is accepted here and refused when used.
  RsaPrivateKeyStoreFile(const char* path, Callback* cb, bool generateIfMissing, bool hex);

  const char* path() const { return path_.c_str(); }

 protected:
  bool load(RsaPrivateKey& key) override;
  void store(const RsaPrivateKey& key) override;

 private:
  plat::String path_;
};

}  // namespace crypto
