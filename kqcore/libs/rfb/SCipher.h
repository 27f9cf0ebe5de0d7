// The base of the server's cipher suites: one cipher core for the server
// side wired to the connection's protocol object, and the factory
// interfaces through which the protocol object makes them.
#pragma once

#include <memory>
#include <vector>

#include "kqcore/base/io/Io.h"
#include "kqcore/libs/rfb/CipherCore.h"
#include "kqcore/libs/rfb/SSecType.h"

namespace rfb {

class SCipher : public Security, public CipherCoreCallback {
 public:
  SCipher(CipherSuite suite, SConnection* conn);
  ~SCipher() override;

  int getId() override { return int(suite); }
  bool isEncrypting() override { return cipherSuiteGcmKeyBits(suite) != 0; }
  int getKeyBits() override { return cipherSuiteGcmKeyBits(suite); }
  const char* getName() override { return name.c_str(); }
  const char* getSecurityText() override;

  virtual void setCookies(int clientLen, const unsigned char* client, int serverLen,
                          const unsigned char* server, const std::vector<PskEntry>& entries,
                          const plat::MBuf<unsigned char>& record);
  // A subclass switches its incoming record protection here.
  virtual void incomingKeysChanged() {}
  // Reads message 23; true when the exchange step has finished.
  virtual bool processSecExchange(rdr::InStream& is);
  virtual void authCompleted() {}
  virtual void unserialize(rdr::InStream& is) { core.unserialize(is); }
  virtual void serialize(rdr::OutStream& os) { core.serialize(os); }

  void outgoingKeysChanged() override {}
  void checkIncomingLevel(int level) override;
  MsgWriter* getWriter() override;
  void peerIdEstablished(int, const unsigned char*) override {}

  // The key exchange holds the shared secret: switch the outgoing keys and
  // tell the protocol object.
  void completeKeyExchange();

  CipherCore& getCore() noexcept { return core; }
  SConnection* getConnection() const noexcept { return conn; }
  SecVerifier* getVerifier() const noexcept { return verifier; }
  void setVerifier(SecVerifier* v) noexcept { verifier = v; }

 protected:
  CipherSuite suite;
  SConnection* conn;
  CipherCore core;
  SecVerifier* verifier = nullptr;

 private:
  plat::String name;
  plat::String securityText;
};

class SCipherFactory {
 public:
  virtual std::unique_ptr<SCipher> create(int suite, SConnection* conn) = 0;
  virtual ~SCipherFactory() = default;
};

class SCipherFactoryMgr : public SCipherFactory {
 public:
  // Appends the configured suites a transport with these flags may use.
  virtual void getCipherSuites(std::vector<int>& out, const io::IoFlag& flags) = 0;
  virtual bool isAvailable(int suite, const std::vector<PskEntry>& entries, SConnection* conn) = 0;
};

}  // namespace rfb
