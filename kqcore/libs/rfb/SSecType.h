// The bases of security types (3.x and 4.1) and cipher suites (5.0, 6.0).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kqcore/base/io/Io.h"
#include "kqcore/base/plat/String.h"

namespace rdr {
class InStream;
class OutStream;
}  // namespace rdr
namespace kqauth {
class SSession;
}

namespace rfb {

class SConnection;
class SProto;

class Security {
 public:
  Security() = default;
  Security(const Security&) = delete;
  Security& operator=(const Security&) = delete;
  virtual ~Security() = default;
  virtual int getId() = 0;
  virtual bool isEncrypting() = 0;
  // The encryption key size.
  virtual int getKeyBits() = 0;
  virtual const char* getName() = 0;
  virtual const char* getSecurityText() = 0;
  // Empty by default.
  virtual void getPeerPublicKey(int* length, const uint8_t** data) {
    *length = 0;
    *data = nullptr;
  }
};

// One security type's exchange on one protocol object.
class SSecType : public Security {
 public:
  SSecType(int number, SProto* proto);
  int getId() override { return number; }
  bool isEncrypting() override;
  int getKeyBits() override;
  const char* getName() override;
  const char* getSecurityText() override;
  // Runs the exchange on new input; true when it has finished.
  virtual bool processMsg() = 0;
  virtual void unserialize(rdr::InStream&) {}
  virtual void serialize(rdr::OutStream&) {}

  SConnection* getConnection();
  kqauth::SSession* getSession();
  void setSession(std::unique_ptr<kqauth::SSession> s);
  // The exchange succeeded.
  void securityComplete();

 protected:
  int number;
  SProto* proto;

 private:
  char name_[32];
};

class SSecTypeFactory {
 public:
  virtual std::unique_ptr<SSecType> create(int number, SProto* proto) = 0;
  virtual ~SSecTypeFactory() = default;
};

class SSecTypeFactoryMgr : public SSecTypeFactory {
 public:
  // Appends the numbers to offer on a transport with these flags, in
  // preference order; `names` (may be null) receives the back-end names.
  virtual void getSecTypes(std::vector<int>& out, std::vector<plat::String>* names,
                           const io::IoFlag& flags) = 0;
};

// An asynchronous check of a connection before the None type completes.
class SecVerifierCallback {
 public:
  virtual void verified() = 0;
  virtual ~SecVerifierCallback() = default;
};

class SecVerifier {
 public:
  // May call back before it returns.
  virtual void verify(SConnection* conn, SecVerifierCallback* callback) = 0;
  virtual ~SecVerifier() = default;
};

}  // namespace rfb
