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

  // Suites whose AES key exceeds 128 bits are offered and made only while
  // allowed, whatever the list holds.
  void setAllowAbove128(bool allow) noexcept { allowAbove128 = allow; }
  bool getAllowAbove128() const noexcept { return allowAbove128; }
  std::unique_ptr<rfb::SCipher> create(int suite, rfb::SConnection* conn) override;
  void getCipherSuites(std::vector<int>& out, const io::IoFlag& flags) override;
  bool isAvailable(int suite, const std::vector<rfb::PskEntry>& entries,
                   rfb::SConnection* conn) override;

 private:
  bool allowAbove128 = false;
};

// Appends the preference-table suites of one encryption key size (128, 256
// or 0) that have a record-protection key.
void cipherSuitesWithKeyBits(int keyBits, std::vector<int>& out);
// The configured list for an `Encryption` text; appends.
void cipherSuitesFromEncryption(const char* encryption, std::vector<int>& out);

}  // namespace svr
