/*
 * Turns the security settings into ordered lists of security type numbers, most preferred first.
 * configure() rebuilds the lists for ordinary and for reverse connections, either from an explicit
 * list or by walking the authentication setting once for each encryption level the mode allows.
 * The limit on keys above 128 bits is not part of those lists: create() and getSecTypes() apply it
 * when they are called, so a change to it needs no new configuration.
 */
#include "kqcore/libs/svr/SSecTypeFactoryMgr.h"

#include <strings.h>

#include <algorithm>

#include "kqcore/base/plat/Configuration.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/libs/kqauth/AuthMethod.h"
#include "kqcore/libs/rfb/SecTypes.h"
#include "kqcore/libs/svr/CheckedStringParameter.h"
#include "kqcore/libs/svr/SAuthentication.h"
#include "kqcore/libs/svr/SecurityConfigWatcher.h"

namespace svr {

namespace {

// The manager constructed last; not owned.
SSecTypeFactoryMgr* singleton = nullptr;

// Joins family and suffix into one list item, so "RA2" with ":128+" is parsed as "RA2:128+" and
// may append several numbers.
void appendFamily(const char* family, const char* suffix, std::vector<int>& out) {
  plat::String text = plat::String::format("%s%s", family, suffix);
  rfb::parseSecTypeList(text.c_str(), out);
}

}  // namespace

SSecTypeFactoryMgr::SSecTypeFactoryMgr() {
  singleton = this;
  registerSecurityConfigWatcher();
  // Fills the lists from the settings as they stand now; later changes arrive through the watcher.
  configure(encryptionParam().c_str(), authenticationParam().c_str(),
            reverseAuthenticationParam().c_str(), securityTypesParam().c_str(),
            reverseSecurityTypesParam().c_str());
}

SSecTypeFactoryMgr::~SSecTypeFactoryMgr() {
  // A manager built later may have taken the slot, and destroying the older one must not clear it.
  if (singleton == this) singleton = nullptr;
}

SSecTypeFactoryMgr* SSecTypeFactoryMgr::instance() {
  return singleton;
}

void SSecTypeFactoryMgr::configure(const char* encryption, const char* authentication,
                                   const char* reverseAuthentication, const char* securityTypes,
                                   const char* reverseSecurityTypes) {
  // All four results are built in locals and moved in at the end, so an exception on the way
  // leaves the previous configuration whole.
  std::vector<int> forward;
  securityTypesFromSettings(securityTypes, encryption, authentication, forward);
  std::vector<plat::String> forwardNames = legacyAuthFlows(authentication);
  std::vector<int> reverse;
  securityTypesFromSettings(reverseSecurityTypes, encryption, reverseAuthentication, reverse);
  std::vector<plat::String> reverseNames = legacyAuthFlows(reverseAuthentication);
  secTypes = std::move(forward);
  authNames = std::move(forwardNames);
  skipAuthSecTypes = std::move(reverse);
  skipAuthAuthNames = std::move(reverseNames);
}

std::unique_ptr<rfb::SSecType> SSecTypeFactoryMgr::create(int number, rfb::SProto* proto) {
  // Checked here as well as in getSecTypes(), so a number that did not come from the offered list
  // is refused too.
  if (!allowAbove128 && rfb::secTypeKeyBits(number) > 128)
    throw plat::Exception(0, "Security type %d not supported", number);
  return rfbsec::SSecTypeFactoryMgr::create(number, proto);
}

void SSecTypeFactoryMgr::getSecTypes(std::vector<int>& out, std::vector<plat::String>* names,
                                     const io::IoFlag& flags) {
  // The caller's list may already hold entries; only what the base class appends from here on is
  // filtered, and its order is kept.
  size_t start = out.size();
  rfbsec::SSecTypeFactoryMgr::getSecTypes(out, names, flags);
  if (allowAbove128) return;
  out.erase(std::remove_if(out.begin() + long(start), out.end(),
                           [](int n) { return rfb::secTypeKeyBits(n) > 128; }),
            out.end());
}

void securityTypesFromSettings(const char* securityTypes, const char* encryption,
                               const char* authentication, std::vector<int>& out) {
  // An explicit list is taken as it is: encryption and authentication then have no say in the
  // types.
  if (isAutoSecurityTypes(securityTypes))
    autoSecurityTypes(encryptionModeFromString(encryption), authentication, out);
  else
    rfb::parseSecTypeList(securityTypes, out);
}

// The order of the calls is the order of preference. For "SystemAuth", kEncPreferOn gives 13, 133,
// 5, 129 and then 6, 130; kEncPreferOff gives the same numbers with 6, 130 in front.
void autoSecurityTypes(EncryptionMode mode, const char* authentication, std::vector<int>& out) {
  switch (mode) {
    case kEncAlwaysMaximum:
      addSecurityTypesForAuth(2, authentication, out);
      break;
    case kEncAlwaysOn:
      addSecurityTypesForAuth(1, authentication, out);
      break;
    case kEncPreferOn:
      addSecurityTypesForAuth(1, authentication, out);
      addSecurityTypesForAuth(0, authentication, out);
      break;
    case kEncPreferOff:
      addSecurityTypesForAuth(0, authentication, out);
      addSecurityTypesForAuth(1, authentication, out);
      break;
    case kEncAlwaysOff:
      addSecurityTypesForAuth(0, authentication, out);
      break;
    default:
      // A cipher-suite list: nothing for the older protocols.
      break;
  }
}

void addSecurityTypesForAuth(int level, const char* authentication, std::vector<int>& out) {
  static const char* const kSuffix[] = {"ne", ":128+", ":256+"};
  // Guards the index into kSuffix; a level outside 0 to 2 adds nothing.
  if (level < 0 || level > 2) return;
  const char* suffix = kSuffix[level];
  for (const std::string& item : splitSettingText(authentication, ',')) {
    const char* p = item.c_str();
    if (strcasecmp(p, "None") == 0) {
      appendFamily("RA2", suffix, out);
      // The plain None type has no encryption, so it belongs to level 0 alone, and comes after the
      // RA2 types.
      if (level == 0) out.push_back(rfb::kSecTypeNone);
    } else if (strcasecmp(p, "SingleSignOn") == 0) {
      appendFamily("SSO", suffix, out);
    } else if (!item.empty() && item.find('+') == std::string::npos &&
               authBackendMethod(p) == kqauth::kAuthUserPasswd) {
      // Reached only by a single back-end that takes user name and password; a combined flow such
      // as "SystemAuth+Radius" adds nothing. Two such back-ends in the setting append the family
      // twice.
      appendFamily("RA2", suffix, out);
      if (level == 0 && strcasecmp(p, "TvqAuth") == 0) out.push_back(rfb::kSecTypeTvqAuth);
    }
  }
}

// Works from the given configuration, not from the live manager, and leaves the 128-bit limit
// unapplied. The three parameters must exist in `config`, as the results of getParam() are used
// unchecked.
void securityTypesOfConfiguration(const plat::Configuration& config, std::vector<int>& out) {
  securityTypesFromSettings(config.getParam("SecurityTypes")->getValueStr(),
                            config.getParam("Encryption")->getValueStr(),
                            config.getParam("Authentication")->getValueStr(), out);
}

}  // namespace svr
