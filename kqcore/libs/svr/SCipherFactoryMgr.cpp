/*
 * Keeps the server's list of cipher suites in step with the encryption setting and holds back AES
 * keys above 128 bits until they are allowed. Construction publishes the object as the current
 * instance, registers for security setting changes, then builds the first list. A setting text
 * becomes a list through cipherSuitesFromEncryption, which either filters the preference table by
 * key size or reads suite names. The 128-bit limit is not applied to that stored list but on the
 * way out, in create, getCipherSuites and isAvailable, so switching it needs no new call to
 * configure.
 */
#include "kqcore/libs/svr/SCipherFactoryMgr.h"

#include <algorithm>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/libs/rfb/CipherSuites.h"
#include "kqcore/libs/svr/CheckedStringParameter.h"
#include "kqcore/libs/svr/SEncryption.h"
#include "kqcore/libs/svr/SecurityConfigWatcher.h"

namespace svr {

namespace {

SCipherFactoryMgr* singleton = nullptr;

bool above128(int suite) {
  return rfb::cipherSuiteGcmKeyBits(rfb::CipherSuite(suite)) > 128;
}

// The server's order of preference.
constexpr int kPreference[] = {0x0602, 0x0202, 0x0f03, 0x0703, 0x0b03, 0x0303,
                               0x0402, 0x0c03, 0x0403, 0x0101, 0x0204, 0x0001};

}  // namespace

SCipherFactoryMgr::SCipherFactoryMgr() {
  singleton = this;
  registerSecurityConfigWatcher();
  configure(encryptionParam().c_str());
}

SCipherFactoryMgr::~SCipherFactoryMgr() {
  // A manager made later has taken over the pointer, and destroying an older one must not clear
  // it.
  if (singleton == this) singleton = nullptr;
}

SCipherFactoryMgr* SCipherFactoryMgr::instance() {
  return singleton;
}

void SCipherFactoryMgr::configure(const char* encryption) {
  std::vector<int> list;
  // The helper appends, so it fills a fresh list that then replaces the old one; passing
  // cipherSuites itself would keep the suites of the previous setting.
  cipherSuitesFromEncryption(encryption, list);
  cipherSuites = std::move(list);
}

std::unique_ptr<rfb::SCipher> SCipherFactoryMgr::create(int suite, rfb::SConnection* conn) {
  if (!allowAbove128 && above128(suite))
    throw plat::Exception(0, "Cipher suite %d not supported", suite);
  return rfbsec::SCipherFactoryMgr::create(suite, conn);
}

void SCipherFactoryMgr::getCipherSuites(std::vector<int>& out, const io::IoFlag& flags) {
  // The caller's vector may already hold entries. Just those added from this index on are
  // filtered, so earlier ones stay even if they exceed 128 bits.
  size_t start = out.size();
  rfbsec::SCipherFactoryMgr::getCipherSuites(out, flags);
  if (allowAbove128) return;
  out.erase(std::remove_if(out.begin() + long(start), out.end(), above128), out.end());
}

bool SCipherFactoryMgr::isAvailable(int suite, const std::vector<rfb::PskEntry>& entries,
                                    rfb::SConnection* conn) {
  if (!allowAbove128 && above128(suite)) return false;
  return rfbsec::SCipherFactoryMgr::isAvailable(suite, entries, conn);
}

void cipherSuitesWithKeyBits(int keyBits, std::vector<int>& out) {
  // The result keeps the table's order: for 128 bits that is 0x0602, 0x0202, 0x0402, although
  // other sizes stand between them in the table.
  for (int s : kPreference) {
    rfb::CipherSuite id = rfb::CipherSuite(s);
    if (rfb::cipherSuiteKeyBits(id) > 0 && rfb::cipherSuiteGcmKeyBits(id) == keyBits)
      out.push_back(s);
  }
}

void cipherSuitesFromEncryption(const char* encryption, std::vector<int>& out) {
  switch (encryptionModeFromString(encryption)) {
    case kEncAlwaysMaximum:
      cipherSuitesWithKeyBits(256, out);
      break;
    case kEncAlwaysOn:
      cipherSuitesWithKeyBits(128, out);
      cipherSuitesWithKeyBits(256, out);
      break;
    case kEncPreferOn:
      cipherSuitesWithKeyBits(128, out);
      cipherSuitesWithKeyBits(256, out);
      cipherSuitesWithKeyBits(0, out);
      break;
    case kEncPreferOff:
      cipherSuitesWithKeyBits(0, out);
      cipherSuitesWithKeyBits(128, out);
      cipherSuitesWithKeyBits(256, out);
      break;
    case kEncAlwaysOff:
      cipherSuitesWithKeyBits(0, out);
      break;
    default:
      // Text that names no mode is read as comma-separated suite names, kept in the order written.
      // A name that gives 0 is skipped, null counts as empty text, and an empty text leaves the
      // list as it was.
      for (const std::string& item : splitSettingText(encryption ? encryption : "", ','))
        if (rfb::CipherSuite id = rfb::cipherSuiteFromName(item.c_str())) out.push_back(int(id));
      break;
  }
}

}  // namespace svr
