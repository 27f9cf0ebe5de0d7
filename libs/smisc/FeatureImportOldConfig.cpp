/*
 * Converts passwords in an existing preference file from their reversible stored form to hashes.
 * importOldPasswords reads the file into a map, uses the security settings found there to decide
 * whether "Password" may be converted, collects the new texts and writes them back one by one. The
 * feature's constructor runs this once.
 */
#include "libs/smisc/FeatureImportOldConfig.h"

#include <strings.h>

#include <utility>

#include "kqcore/base/crypto/PasswordHash.h"
#include "kqcore/base/kqutil/FileConfig.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/FilePtr.h"
#include "kqcore/base/plat/Hex.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/ObfuscatedPasswd.h"
#include "kqcore/libs/product/Product.h"
#include "kqcore/libs/svr/SEncryption.h"
#include "kqcore/libs/svr/TvqAuthUtil.h"

namespace smisc {

namespace {

plat::LogSrc vlog("ImportOldConfig");

const char* value(const plat::ParamValueMap& map, const char* name) {
  auto it = map.find(plat::String(name));
  return it == map.end() ? nullptr : it->second.c_str();
}

// Type 2 may be offered only with automatic types at an encryption mode
// that allows unencrypted types, or with an explicit list.
bool classicTypeMayBeOffered(const plat::ParamValueMap& old) {
  const char* types = value(old, "SecurityTypes");
  // An explicit list settles the question without a look at the encryption mode; a missing
  // "SecurityTypes" counts as automatic.
  if (types && !svr::isAutoSecurityTypes(types)) return true;
  svr::EncryptionMode mode = svr::encryptionModeFromString(value(old, "Encryption"));
  return mode == svr::kEncPreferOn || mode == svr::kEncPreferOff || mode == svr::kEncAlwaysOff;
}

// The new stored text, or null when the value stays as it is.
plat::String convert(const char* stored) {
  if (!stored || !*stored) return plat::String();
  plat::MBuf<unsigned char> bytes;
  // Switched on before the buffer is filled, since the bytes can be turned back into the password.
  bytes.setWipe(true);
  if (!plat::hexToBin(stored, &bytes)) return plat::String();
  // A value that is already a hash is left alone, so running the import again changes nothing.
  if (crypto::isP2aHash(bytes.length(), bytes.data())) return plat::String();
  try {
    plat::SecureString text = plat::deobfuscatePassword(bytes);
    if (text.isNull()) return plat::String();
    return svr::convertStoredPassword(text.c_str(), false);
  } catch (plat::Exception&) {
    return plat::String();
  }
}

}  // namespace

void importOldPasswords(const char* path) {
  if (!path || !*path) return;
  plat::ParamValueMap old;
  try {
    kqutil::FileConfig::readFile(path, old, nullptr);
  } catch (plat::Exception&) {
    return;
  }
  bool importPassword = !classicTypeMayBeOffered(old);
  // Holds only the values that really change; when it stays empty the file is not written at all.
  plat::ParamValueMap converted;
  for (const char* name : {"Password", "AdminPassword", "ViewOnlyPassword", "InputOnlyPassword"}) {
    // Only "Password" depends on the security types; the other three names are converted in either
    // case.
    if (!importPassword && strcasecmp(name, "Password") == 0) continue;
    plat::String text = convert(value(old, name));
    if (!text.isNull()) converted[plat::String(name)] = text;
  }
  // The old values held obfuscated passwords.
  for (auto& entry : old) plat::SecureString gone(std::move(entry.second));
  for (auto& [name, text] : converted) {
    kqutil::FileConfig::setValue(path, name.c_str(), text.c_str(), plat::FilePtr::kPrivate);
    vlog.info("Converted the stored form of %s", name.c_str());
  }
}

FeatureImportOldConfig::FeatureImportOldConfig(score::SFeatureManager* manager, const char* path)
    : score::SFeature("ImportOldConfig", manager) {
  importOldPasswords(path ? path : product::userConfigFile.c_str());
}

}  // namespace smisc
