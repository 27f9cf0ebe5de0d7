/*
 * Hands out the server's RSA key, generates or dumps it from the command line, and publishes its
 * identity as status. Public key requests, generation and dumping go to the provider when one is
 * set and to the key store otherwise; private key requests always go to the store. The status
 * module asks for the public key on each update and publishes the signature and catchphrase once
 * its callback runs, or an error event if asking throws. A provider therefore has to be set before
 * the first operation that should use it.
 */
#include "libs/smisc/FeatureRsaKey.h"

#include <strings.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "kqcore/base/crypto/KeySignature.h"
#include "kqcore/base/crypto/MnemonicWords.h"
#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/plat/DString.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/Path.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/base/rdr/FileOutStream.h"
#include "kqcore/base/rdr/HexOutStream.h"
#include "libs/score/SModule.h"
#include "libs/score/SModuleMgr.h"
#include "libs/score/StatusEvent.h"
#include "libs/smisc/ModuleStatus.h"
#include "libs/smisc/SmiscMessages.h"

namespace smisc {

namespace {

// The value is never read; the initialiser exists to run registerTranslations() during static
// initialisation.
[[maybe_unused]] const int registered = registerTranslations();

plat::LogSrc featureLog("FeatureRsaKey");
plat::LogSrc moduleLog("SModuleRsaKey");

plat::StringParameter privateKeyFile("RsaPrivateKeyFile",
                                     plat::LocDesc("smisc_rsakeyfile_param_privatekeyfile"),
                                     crypto::kDefaultRsaPrivateKeyFile);

// Built on first use, under call_once so that concurrent callers share one store. The path is read
// and expanded at that moment, so a later change of `RsaPrivateKeyFile` has no effect on it.
crypto::RsaPrivateKeyStoreFile& fileStore() {
  static std::once_flag once;
  static std::unique_ptr<crypto::RsaPrivateKeyStoreFile> store;
  std::call_once(once, [] {
    plat::DString path;
    plat::expandEnvVars(path, privateKeyFile.getValue().c_str(), nullptr, false, true);
    store = std::make_unique<crypto::RsaPrivateKeyStoreFile>(path.c_str(), nullptr, true, false);
  });
  return *store;
}

class SModuleRsaKey : public score::SModule, private crypto::RsaPublicKeyReady {
 public:
  SModuleRsaKey(score::SModuleMgr* core, crypto::RsaPublicKeyGetter* keys)
      : score::SModule(core), keys_(keys), status_(core) {}
  // A request may still be pending when the module goes; cancelling it keeps the store from
  // calling a destroyed object.
  ~SModuleRsaKey() override { keys_->cancelPublicKeyRequest(this); }

  // The callback may run inside requestPublicKey() or later. ready_ is cleared first and set by
  // publicKeyReady(), so if it is still false after the call the key is pending, and the
  // "generating" text stands until the callback replaces it.
  void updateStatus(score::SModuleMgr*) override {
    try {
      ready_ = false;
      keys_->requestPublicKey(this);
      if (ready_) return;
      status_.publish("Dlg/Signature", 0, LOC_TRANSLATE("smisc_rsakey_generating"));
    } catch (plat::Exception& e) {
      status_.removeAllEvents();
      // Only a missing key gets a suggested solution; other failures are published without one.
      bool missing = dynamic_cast<crypto::RsaPrivateKeyMissing*>(&e) != nullptr;
      status_.publishEvent("NoSignature", score::StatusEvent::kError,
                           "smisc_rsakey_event_no_signature_title",
                           "smisc_rsakey_event_no_signature_desc",
                           missing ? "smisc_rsakey_event_no_signature_sol" : nullptr, 0, nullptr);
    }
  }

 private:
  void publicKeyReady(crypto::RsaPublicKey* key) override {
    ready_ = true;
    crypto::KeySignature signature = crypto::rsaKeySignature(*key);
    plat::String phrase = rsaKeyCatchphrase(*key, false);
    status_.publish(
        "Dgn/Server/RsaKey", 8,
        plat::String::format("Identity: \"%s\" (signature %s)", phrase.c_str(), signature.text()));
    status_.publish("Dlg/Signature", 0, signature.text());
    status_.publish("Dlg/Catchphrase", 0, phrase);
    status_.removeAllEvents();
    // Each status update comes through here, so the log line is written only when the signature
    // differs from the last one. lastSignature_ starts empty, which lets the first key be logged.
    if (lastSignature_ != signature.text()) {
      moduleLog.info("Using new key: %s (catchphrase \"%s\")", signature.text(),
                     rsaKeyCatchphrase(*key, true).c_str());
      lastSignature_ = signature.text();
    }
  }

  crypto::RsaPublicKeyGetter* keys_;
  ModuleStatus status_;
  std::string lastSignature_;
  bool ready_ = false;
};

}  // namespace

plat::StringParameter& rsaPrivateKeyFileParam() {
  return privateKeyFile;
}

// Six words have indexes 0 to 5. Indexes 0 and 3 start a sentence and get a capital, index 3 also
// gets ". " in front, and the others get a space. The closing full stop is left to the caller's
// choice.
plat::String rsaKeyCatchphrase(const crypto::RsaKey& key, bool fullStop) {
  crypto::KeySignature signature = crypto::rsaKeySignature(key);
  std::vector<plat::String> words = crypto::MnemonicWords::encode(8, signature.digest().data());
  std::string out;
  for (size_t i = 0; i < words.size(); i++) {
    std::string word = words[i].c_str();
    if (i % 3 == 0) {
      // Only ASCII letters a to z are raised; a word starting with anything else stays as it is.
      if (!word.empty() && word[0] >= 'a' && word[0] <= 'z') word[0] = char(word[0] - 'a' + 'A');
      if (i > 0) out += ". ";
    } else {
      out += " ";
    }
    out += word;
  }
  if (fullStop) out += ".";
  return plat::String(out.c_str());
}

FeatureRsaKey::FeatureRsaKey(const char* name, score::SFeatureManager* manager)
    : score::SFeature(name, manager) {}

void FeatureRsaKey::requestPrivateKey(crypto::RsaPrivateKeyReady* cb) {
  keyStore().requestPrivateKey(cb);
}

void FeatureRsaKey::cancelPrivateKeyRequest(crypto::RsaPrivateKeyReady* cb) {
  keyStore().cancelPrivateKeyRequest(cb);
}

// With a provider the callback runs before this returns and its key is a local variable, so the
// receiver must copy what it wants to keep. Without one the store decides when to call.
void FeatureRsaKey::requestPublicKey(crypto::RsaPublicKeyReady* cb) {
  if (provider_) {
    crypto::RsaPublicKey key;
    provider_->getPublicKey(key);
    cb->publicKeyReady(&key);
    return;
  }
  keyStore().requestPublicKey(cb);
}

// Nothing needs cancelling at the provider, since its requests are answered within
// requestPublicKey(); only the store can have one pending.
void FeatureRsaKey::cancelPublicKeyRequest(crypto::RsaPublicKeyReady* cb) {
  keyStore().cancelPublicKeyRequest(cb);
}

// Returns false only for an argument it does not know. A known one ends the process with status 0,
// and failures leave as exceptions before that point.
bool FeatureRsaKey::processArg(char*** cursor) {
  const char* arg = **cursor;
  if (strcasecmp(arg, "-generatekeys") == 0) {
    requireAdmin();
    // The null check covers "-generatekeys" as the last argument. For "-generatekeys force" the
    // cursor moves on by one, so the extra word counts as consumed.
    bool force = (*cursor)[1] && strcasecmp((*cursor)[1], "force") == 0;
    if (force) ++*cursor;
    generateKeys(force);
  } else if (strcasecmp(arg, "-dumpPublicKey") == 0) {
    requireAdmin();
    dumpPublicKey();
  } else {
    return false;
  }
  std::fflush(stdout);
  std::exit(0);
}

// The progress object lives on this stack frame while the store lives on, so the callback is taken
// out again on both the normal and the throwing path.
void FeatureRsaKey::generateKeys(bool force) {
  crypto::RsaPrivateKeyStore::CmdLineGenCallback progress;
  if (provider_) {
    provider_->generateKey(&progress);
    return;
  }
  crypto::RsaPrivateKeyStore& store = keyStore();
  store.setCallback(&progress);
  try {
    store.obtainKey(!force, false);
  } catch (...) {
    store.setCallback(nullptr);
    throw;
  }
  store.setCallback(nullptr);
  // A key that could not be written is no success of -generatekeys.
  if (store.storeFailed()) throw plat::Exception("Error storing private key");
}

void FeatureRsaKey::dumpPublicKey() {
  crypto::RsaPublicKey key;
  if (provider_)
    provider_->getPublicKey(key);
  else
    keyStore().getPublicKey(key);
  // The key starts out empty, so zero bits here means that neither source filled it in.
  if (key.bits() == 0) throw plat::Exception("Public key missing");
  rdr::FileOutStream file(stdout, false);
  rdr::HexOutStream hex(&file);
  key.write(hex, false);
  // Flush from the outside in: the hex stream passes its remainder to the file stream, which then
  // writes it to stdout.
  hex.flush();
  file.flush();
}

// Errors are logged and not passed on, so a server without a usable key still finishes starting.
void FeatureRsaKey::serverStarted() {
  try {
    if (provider_)
      provider_->generateKey(nullptr);
    else
      keyStore().obtainKey(true, true);
  } catch (plat::Exception& e) {
    featureLog.error("Error fetching/generating public key: %s", e.str());
  }
}

void FeatureRsaKey::printCommandUsage(FILE* out, bool) {
  printUsageLine(out, "  -generatekeys [force]", LOC_TRANSLATE("smisc_rsakeygenerate_usage"));
}

// The module gets this feature rather than the store, so its requests also follow the provider.
score::SModule* FeatureRsaKey::createModule(score::SModuleMgr* core) {
  return new SModuleRsaKey(core, this);
}

FeatureRsaKeyFile::FeatureRsaKeyFile(score::SFeatureManager* manager)
    : FeatureRsaKey("RsaKeyFile", manager) {}

crypto::RsaPrivateKeyStore& FeatureRsaKeyFile::keyStore() {
  return fileStore();
}

}  // namespace smisc
