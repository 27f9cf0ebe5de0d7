// The cipher-suite registry: factories by suite id, and the configured
// preference list that decides what a connection of 5.0 or 6.0 is offered.
#pragma once

#include <map>
#include <set>
#include <vector>

#include "kqcore/libs/rfb/SCipher.h"

namespace rfbsec {

class SCipherFactoryMgr;

class SCipherFactory : public rfb::SCipherFactory {
 public:
  // Registers under each non-zero suite when the manager is given.
  SCipherFactory(SCipherFactoryMgr* mgr, int first, int second);
  SCipherFactory(const SCipherFactory&) = delete;
  SCipherFactory& operator=(const SCipherFactory&) = delete;
  ~SCipherFactory() override;
  // False when the suite cannot serve this viewer's offer.
  virtual bool isAvailable(int, const std::vector<rfb::PskEntry>&, rfb::SConnection*) {
    return true;
  }

  SCipherFactoryMgr* mgr;
};

class SCipherFactoryMgr : public rfb::SCipherFactoryMgr {
 public:
  SCipherFactoryMgr() = default;
  SCipherFactoryMgr(const SCipherFactoryMgr&) = delete;
  SCipherFactoryMgr& operator=(const SCipherFactoryMgr&) = delete;
  ~SCipherFactoryMgr() override;
  // "Cipher suite %d not supported" / "Cipher suite %s not configured".
  std::unique_ptr<rfb::SCipher> create(int suite, rfb::SConnection* conn) override;
  void getCipherSuites(std::vector<int>& out, const io::IoFlag& flags) override;
  bool isAvailable(int suite, const std::vector<rfb::PskEntry>& entries,
                   rfb::SConnection* conn) override;

  // Null removes the suite; the last registration wins.
  void setFactory(int suite, rfbsec::SCipherFactory* factory);
  void removeFactory(rfbsec::SCipherFactory* factory);
  rfbsec::SCipherFactory* findFactory(int suite, const io::IoFlag& flags);

  // Preference order; written by the owner.
  std::vector<int> cipherSuites;

 private:
  std::map<int, rfbsec::SCipherFactory*> factories;
  // Every factory that named this manager, also after its entries went, so
  // that none keeps a pointer to a manager that is gone.
  std::set<rfbsec::SCipherFactory*> registered;
};

// Whether a transport that is already secure would be offered any suite.
bool cipherFactoriesOfferSecureTransport(rfb::SCipherFactoryMgr* mgr);

}  // namespace rfbsec
