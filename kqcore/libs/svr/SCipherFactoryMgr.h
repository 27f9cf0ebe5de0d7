// The cipher suites that protocols 5.0 and 6.0 offer, as the `Encryption`
// setting configures them; recomputed whenever a security setting changes.
#pragma once

#include <vector>

#include "kqcore/libs/rfbsec/SCipherFactory.h"

namespace svr {

class SCipherFactoryMgr : public rfbsec::SCipherFactoryMgr {
 public:
  SCipherFactoryMgr();
  ~SCipherFactoryMgr() override;

  // Null when none exists.
  static SCipherFactoryMgr* instance();

  void configure(const char* encryption);
};

// Appends the preference-table suites of one encryption key size (128, 256
// or 0) that have a record-protection key.
void cipherSuitesWithKeyBits(int keyBits, std::vector<int>& out);
// The configured list for an `Encryption` text; appends.
void cipherSuitesFromEncryption(const char* encryption, std::vector<int>& out);

}  // namespace svr
