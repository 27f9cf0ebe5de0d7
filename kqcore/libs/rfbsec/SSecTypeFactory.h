// The security-type registry: factories by number, and the configured
// preference lists that decide what a connection is offered.
#pragma once

#include <map>
#include <vector>

#include "kqcore/libs/rfb/SSecType.h"

namespace rfbsec {

class SSecTypeFactoryMgr;

class SSecTypeFactory : public rfb::SSecTypeFactory {
 public:
  // Registers under each non-zero number when the manager is given.
  SSecTypeFactory(SSecTypeFactoryMgr* mgr, int first, int second);
  SSecTypeFactory(const SSecTypeFactory&) = delete;
  SSecTypeFactory& operator=(const SSecTypeFactory&) = delete;
  ~SSecTypeFactory() override;
  // False while the number cannot be served.
  virtual bool isAvailable(int, const io::IoFlag&) { return true; }

  SSecTypeFactoryMgr* mgr;
};

class SSecTypeFactoryMgr : public rfb::SSecTypeFactoryMgr {
 public:
  SSecTypeFactoryMgr() = default;
  SSecTypeFactoryMgr(const SSecTypeFactoryMgr&) = delete;
  SSecTypeFactoryMgr& operator=(const SSecTypeFactoryMgr&) = delete;
  ~SSecTypeFactoryMgr() override;
  // "Security type %d not supported" / "Security type %s not configured".
  std::unique_ptr<rfb::SSecType> create(int number, rfb::SProto* proto) override;
  void getSecTypes(std::vector<int>& out, std::vector<plat::String>* names,
                   const io::IoFlag& flags) override;

  // Null removes the number; the last registration wins.
  void setFactory(int number, rfbsec::SSecTypeFactory* factory);
  void removeFactory(rfbsec::SSecTypeFactory* factory);
  rfbsec::SSecTypeFactory* findFactory(int number, const io::IoFlag& flags);

  std::vector<int> secTypes;
  std::vector<int> skipAuthSecTypes;
  std::vector<plat::String> authNames;
  std::vector<plat::String> skipAuthAuthNames;

 private:
  std::map<int, rfbsec::SSecTypeFactory*> factories;
};

}  // namespace rfbsec
