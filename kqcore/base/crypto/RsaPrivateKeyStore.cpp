/*
 * Keeps an RSA private key in storage, here a file in binary or hexadecimal form, and makes one
 * when it is missing and the store allows it. A request first tries to load the key and answers at
 * once; otherwise the requester joins a waiting list and a generation starts unless one is
 * running. The finished key comes back through privateKeyReady, which stores it, serves both lists
 * and deletes it. A non-null generated_ marks a running generation, so at most one runs at a time
 * in a store.
 */
#include "kqcore/base/crypto/RsaPrivateKeyStore.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "kqcore/base/crypto/CryptoTranslations.h"
#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/plat/Dir.h"
#include "kqcore/base/plat/File.h"
#include "kqcore/base/plat/FilePtr.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/Path.h"
#include "kqcore/base/rdr/FileInStream.h"
#include "kqcore/base/rdr/HexOutStream.h"
#include "kqcore/base/rdr/TransactedFileOutStream.h"

namespace crypto {

namespace {

plat::LogSrc rsaPrivateKeyStoreLog("RsaPrivateKeyStore");

// The progress texts come from this library's catalogue.
[[maybe_unused]] const bool translationsAtStart = (registerTranslations(), true);

int hexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes pairs of hexadecimal digits from a blocking stream, only as many
// as the reader asks for, so that whatever follows the key is never looked
// at. Its buffer holds key bytes and is wiped.
class HexInput : public rdr::InStream {
 public:
  // The buffer starts empty, so the first read goes to overrun. Rewinding is off because overrun
  // discards the bytes already read.
  explicit HexInput(rdr::InStream* in) : in_(in) {
    rewindable = false;
    ptr = end = checkpointPtr = buf_;
  }
  ~HexInput() override { plat::secureZero(buf_, sizeof(buf_)); }

  int pos() override { return base_ + int(ptr - buf_); }

 protected:
  // Moves the unread bytes to the front and decodes just enough pairs to reach itemSize, or 256 if
  // that is less. With 3 bytes unread and 8 wanted, it decodes 5 pairs. If the input ends early,
  // the bytes at hand are kept, and the end is passed on when there are none.
  bool overrun(int itemSize) override {
    int unread = int(end - ptr);
    base_ += int(ptr - buf_);
    std::memmove(buf_, ptr, size_t(unread));
    ptr = checkpointPtr = buf_;
    end = buf_ + unread;
    int want = itemSize < int(sizeof(buf_)) ? itemSize : int(sizeof(buf_));
    auto* out = const_cast<uint8_t*>(end);
    try {
      while (end - ptr < want) {
        int hi = hexValue(in_->readU8());
        int lo = hi < 0 ? -1 : hexValue(in_->readU8());
        if (lo < 0) throw plat::Exception("Invalid hex digit");
        *out++ = uint8_t(hi << 4 | lo);
        // Advanced after each whole byte, so an input that ends midway leaves end just behind the
        // last decoded one.
        end = out;
      }
    } catch (rdr::EndOfStream&) {
      if (end == ptr) throw;
    }
    return true;
  }

 private:
  rdr::InStream* in_;
  int base_ = 0;
  uint8_t buf_[256];
};

// A stored key has no more input to wait for, so the reader's "call again" means that it is cut
// short.
void readKey(RsaPrivateKey& key, rdr::InStream& is) {
  if (!key.read(is)) throw plat::Exception("Incomplete RSA private key");
}

}  // namespace

RsaPrivateKeyMissing::RsaPrivateKeyMissing() : MbedTlsException("No RSA private key", 0) {
  setType("RsaPrivateKeyMissing");
}

void RsaPrivateKeyStore::CmdLineGenCallback::generating(bool started) {
  if (started)
    std::printf("%s%c", LOC_TRANSLATE("crypto_rsastore_generatingkey"), ' ');
  else
    std::printf("%s%c", LOC_TRANSLATE("crypto_rsastore_generatingkeydone"), '\n');
  std::fflush(stdout);
}

RsaPrivateKeyStore::RsaPrivateKeyStore(Callback* cb, bool generateIfMissing, bool hex)
    : cb_(cb), generateIfMissing_(generateIfMissing), hex_(hex) {}

RsaPrivateKeyStore::~RsaPrivateKeyStore() {
  delete generated_;
}

// generated_ is set before the start because a blocking run calls privateKeyReady inside generate,
// and that clears the member and deletes the key. After an exception it is null again, so a later
// request can start afresh.
void RsaPrivateKeyStore::startGeneration(bool async) {
  generated_ = new RsaPrivateKey;
  if (cb_) cb_->generating(true);
  try {
    // In the blocking mode the key is stored, handed out and gone when
    // this returns.
    generated_->generate(this, async);
  } catch (...) {
    // A failed start (or blocking run) leaves nothing running.
    delete generated_;
    generated_ = nullptr;
    throw;
  }
}

// The callback may run before this returns, when the key loads, or later from the generation.
// Either way the key dies after the callback, which must copy what it wants to keep. Throws when
// there is no key and none is being made.
void RsaPrivateKeyStore::requestPrivateKey(RsaPrivateKeyReady* cb) {
  {
    RsaPrivateKey key;
    if (load(key)) {
      cb->privateKeyReady(&key);
      return;
    }
  }
  if (!generateIfMissing_ && !generated_) throw RsaPrivateKeyMissing();
  // A requester already waiting is not added again, so asking twice during one generation brings
  // one answer.
  if (std::find(privateWaiting_.begin(), privateWaiting_.end(), cb) == privateWaiting_.end())
    privateWaiting_.push_back(cb);
  if (!generated_) startGeneration(true);
}

void RsaPrivateKeyStore::requestPublicKey(RsaPublicKeyReady* cb) {
  {
    RsaPrivateKey key;
    if (load(key)) {
      RsaPublicKey pub;
      pub.setFromPrivate(key);
      cb->publicKeyReady(&pub);
      return;
    }
  }
  if (!generateIfMissing_ && !generated_) throw RsaPrivateKeyMissing();
  if (std::find(publicWaiting_.begin(), publicWaiting_.end(), cb) == publicWaiting_.end())
    publicWaiting_.push_back(cb);
  if (!generated_) startGeneration(true);
}

void RsaPrivateKeyStore::cancelPrivateKeyRequest(RsaPrivateKeyReady* cb) {
  // Does nothing for a callback that is not waiting. A running generation goes on even if nobody
  // is left, and its key is still stored.
  privateWaiting_.erase(std::remove(privateWaiting_.begin(), privateWaiting_.end(), cb),
                        privateWaiting_.end());
}

void RsaPrivateKeyStore::cancelPublicKeyRequest(RsaPublicKeyReady* cb) {
  publicWaiting_.erase(std::remove(publicWaiting_.begin(), publicWaiting_.end(), cb),
                       publicWaiting_.end());
}

bool RsaPrivateKeyStore::getPublicKey(RsaPublicKey& key) {
  RsaPrivateKey stored;
  if (!load(stored)) return false;
  key.setFromPrivate(stored);
  return true;
}

// True means that a stored key was found. False means a generation was started or was already
// running, and is also the answer after a blocking run has finished. With tryLoad false an
// existing key is not looked at, and the new one is stored over it.
bool RsaPrivateKeyStore::obtainKey(bool tryLoad, bool async) {
  if (tryLoad) {
    RsaPrivateKey key;
    if (load(key)) return true;
  }
  if (!generated_) startGeneration(async);
  return false;
}

void RsaPrivateKeyStore::generateKey(bool async) {
  if (!generated_) startGeneration(async);
}

// A failed store is logged and remembered in storeFailed_, but the requesters still get the key,
// which then exists in memory alone.
void RsaPrivateKeyStore::privateKeyReady(RsaPrivateKey* key) {
  storeFailed_ = false;
  try {
    store(*key);
  } catch (plat::Exception& e) {
    storeFailed_ = true;
    rsaPrivateKeyStoreLog.error("Error storing private key: %s", e.str());
  }
  // Called from the key's own generation step, which touches nothing of
  // the key after this returns.
  RsaPrivateKey* done = generated_;
  // Cleared before any callback, so that one of them can start a new generation. done keeps the
  // finished key alive for the loops below and is deleted after the last use of key.
  generated_ = nullptr;
  if (cb_) cb_->generating(false);
  // Each entry leaves its list before it is called, so a callback may
  // request again or cancel others.
  while (!privateWaiting_.empty()) {
    RsaPrivateKeyReady* r = privateWaiting_.back();
    privateWaiting_.pop_back();
    r->privateKeyReady(key);
  }
  while (!publicWaiting_.empty()) {
    RsaPublicKeyReady* r = publicWaiting_.back();
    publicWaiting_.pop_back();
    RsaPublicKey pub;
    pub.setFromPrivate(*key);
    r->publicKeyReady(&pub);
  }
  delete done;
}

void RsaPrivateKeyStore::readKeyFrom(RsaPrivateKey& key, rdr::InStream& is) {
  if (hex_) {
    HexInput hexIn(&is);
    readKey(key, hexIn);
  } else {
    readKey(key, is);
  }
  // Reading checks the public numbers; this also checks that the private ones fit them, so a
  // damaged key fails here and not at its first use.
  key.check();
}

void RsaPrivateKeyStore::writeKeyTo(const RsaPrivateKey& key, rdr::OutStream& os) {
  if (hex_) {
    rdr::HexOutStream hexOut(&os);
    key.write(hexOut);
    hexOut.flush();
  } else {
    key.write(os);
    os.flush();
  }
}

// ---- File ----

RsaPrivateKeyStoreFile::RsaPrivateKeyStoreFile(const char* path, Callback* cb,
                                               bool generateIfMissing, bool hex)
    : RsaPrivateKeyStore(cb, generateIfMissing, hex), path_(path ? path : "") {}

// False means just that the file does not exist. An unreadable or damaged one throws, with the
// path in the text, so that a request does not take it for a missing key and generate a
// replacement.
bool RsaPrivateKeyStoreFile::load(RsaPrivateKey& key) {
  if (path_.empty()) throw MbedTlsException("No private key file specified");
  try {
    if (!plat::fileExists(path_.c_str())) return false;
    rdr::FileInStream in(path_.c_str());
    readKeyFrom(key, in);
    return true;
  } catch (plat::Exception& e) {
    throw MbedTlsException("Error getting private key from %s: %s", path_.c_str(), e.str());
  }
}

void RsaPrivateKeyStoreFile::store(const RsaPrivateKey& key) {
  if (path_.empty()) throw MbedTlsException("No private key file specified");
  plat::String dir = plat::pathDirName(path_.c_str());
  plat::mkDirs(dir.c_str(), true, false);
  // The old key stays in place until the new one is completely on disk.
  rdr::TransactedFileOutStream out(path_.c_str(), plat::FilePtr::kPrivate);
  writeKeyTo(key, out);
  // Reached when the whole key was written; an exception before this leaves the transaction
  // uncommitted and goes to the caller.
  out.commit();
}

}  // namespace crypto
