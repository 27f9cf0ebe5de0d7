// Factories of authentication methods, registered by method number in a
// manager that also holds the configured flows.
#pragma once

#include <map>
#include <memory>

#include "kqcore/base/io/Io.h"
#include "kqcore/libs/kqauth/SAuthFlows.h"

namespace rdr {
class OutStream;
}

namespace kqauth {

class SAuth;
class SAuthFactoryMgr;
class SConn;
class SSession;
class SSessionNoneFactory;

class SAuthFactory {
 public:
  // Registers under the number when both are given.
  SAuthFactory(SAuthFactoryMgr* mgr, int method);
  SAuthFactory(const SAuthFactory&) = delete;
  SAuthFactory& operator=(const SAuthFactory&) = delete;
  // Leaves the manager.
  virtual ~SAuthFactory();
  virtual std::unique_ptr<SAuth> create(int method, SConn* conn, int dataLength,
                                        const uint8_t* data) = 0;
  // The method's offer data; false when it cannot be offered on this
  // connection.
  virtual bool writeRequestData(int method, SConn* conn, rdr::OutStream& out);

  SAuthFactoryMgr* getMgr() const noexcept { return mgr; }

 protected:
  friend class SAuthFactoryMgr;
  SAuthFactoryMgr* mgr;
};

class SAuthFactoryMgr : public SAuthFactory {
 public:
  SAuthFactoryMgr();
  ~SAuthFactoryMgr() override;
  // "Auth method %d not supported" without a factory.
  std::unique_ptr<SAuth> create(int method, SConn* conn, int dataLength,
                                const uint8_t* data) override;
  bool writeRequestData(int method, SConn* conn, rdr::OutStream& out) override;
  // Appends the flows usable on a transport with these flags.
  virtual void getFlows(SAuthFlows& out, const io::IoFlag& flags);
  // "None auth method not supported" without a none factory.
  virtual std::unique_ptr<SSession> createNoneSession();

  // Null removes the number.
  void registerFactory(int method, SAuthFactory* factory);
  void removeFactory(SAuthFactory* factory);
  SAuthFactory* getFactory(int method) const;

  SAuthFlows flows;
  SAuthFlows skipAuthFlows;
  SSessionNoneFactory* noneFactory = nullptr;

 private:
  std::map<int, SAuthFactory*> factories;
};

}  // namespace kqauth
