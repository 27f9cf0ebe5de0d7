// The security types that protocols 3.8 and 4.1 offer, as the security
// settings configure them; recomputed whenever a setting or the
// availability of an authentication back-end changes.
#pragma once

#include <vector>

#include "kqcore/libs/rfbsec/SSecTypeFactory.h"
#include "kqcore/libs/svr/SEncryption.h"

namespace plat {
class Configuration;
}

namespace svr {

class SSecTypeFactoryMgr : public rfbsec::SSecTypeFactoryMgr {
 public:
  SSecTypeFactoryMgr();
  ~SSecTypeFactoryMgr() override;

  // Null when none exists.
  static SSecTypeFactoryMgr* instance();

  void configure(const char* encryption, const char* authentication,
                 const char* reverseAuthentication, const char* securityTypes,
                 const char* reverseSecurityTypes);

  // Types with keys above 128 bits are offered and made only while allowed,
  // whatever the lists hold.
  void setAllowAbove128(bool allow) noexcept { allowAbove128 = allow; }
  bool getAllowAbove128() const noexcept { return allowAbove128; }
  std::unique_ptr<rfb::SSecType> create(int number, rfb::SProto* proto) override;
  void getSecTypes(std::vector<int>& out, std::vector<plat::String>* names,
                   const io::IoFlag& flags) override;

 private:
  bool allowAbove128 = false;
};

// Each appends to `out`; no list is de-duplicated.
void securityTypesFromSettings(const char* securityTypes, const char* encryption,
                               const char* authentication, std::vector<int>& out);
void autoSecurityTypes(EncryptionMode mode, const char* authentication, std::vector<int>& out);
// Level 0 without encryption, 1 at least 128-bit, 2 at least 256-bit.
void addSecurityTypesForAuth(int level, const char* authentication, std::vector<int>& out);
void securityTypesOfConfiguration(const plat::Configuration& config, std::vector<int>& out);

}  // namespace svr
