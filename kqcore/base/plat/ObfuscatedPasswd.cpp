/*
 * Encrypts passwords into a stored form and decrypts them again, with DES under a key that can be
 * configured. One KeyState owns the key parameter and a mutex-guarded copy of its bytes, which a
 * callback refreshes when the parameter changes. An operation takes that copy once, when it builds
 * its KeySchedule, so a key change affects later operations and not one already running.
 */
#include "kqcore/base/plat/ObfuscatedPasswd.h"

#include <cstring>

#include "kqcore/base/plat/Des.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/Hex.h"
#include "kqcore/base/plat/Mutex.h"
#include "kqcore/base/plat/TypedParameters.h"

namespace plat {

namespace {

const unsigned char kDefaultKey[8] = {0xc3, 0x9d, 0x02, 0xfa, 0x7e, 0x18, 0xb4, 0x5a};
const char kUtf8Tail[4] = {'U', 'T', 'F', '8'};

// A DES key is exactly 8 bytes; anything else would make stored passwords
// unreadable everywhere else, so it is refused when set.
class KeyParameter : public BinaryParameter {
 public:
  KeyParameter()
      : BinaryParameter("_PasswordObfuscationKey",
                        "DES key (16 hexadecimal digits) of the passwords stored obfuscated. "
                        "Every component must use the same key.",
                        8, kDefaultKey, true, nullptr, "secret") {}

  // The text is decoded into a scratch buffer first, so a refused key leaves the present value and
  // priority as they were. Fourteen digits give 7 bytes and fail.
  bool setParam(const char* text, int priority) override {
    MBuf<unsigned char> bytes(0, true);
    if (!text || !hexToBin(text, &bytes) || bytes.length() != 8) return false;
    return BinaryParameter::setParam(text, priority);
  }
};

// The parameter and a locked copy of its current key for other threads.
class KeyState : private ParameterChangedCallback {
 public:
  KeyState() {
    // Fills key_ before anyone can read it; the callback covers later changes only.
    refresh();
    param.addCallback(this);
  }

  void get(unsigned char out[8]) {
    Lock l(mutex_);
    std::memcpy(out, key_, 8);
  }

  KeyParameter param;

 private:
  void parameterChanged(ConfigParameter*, int) override { refresh(); }

  void refresh() {
    Lock l(mutex_);
    const MBuf<unsigned char>& v = param.getValue();
    // The length test keeps the copy from reading past a value shorter than 8 bytes.
    std::memcpy(key_, v.length() == 8 ? v.data() : kDefaultKey, 8);
  }

  Mutex mutex_;
  unsigned char key_[8];
};

// Never destroyed: passwords may be handled from static destructors.
KeyState& keyState() {
  // C++ runs this initializer once even when several threads arrive together.
  static KeyState* state = new KeyState;
  return *state;
}

// Registered before main, so that configuration files can set it.
[[maybe_unused]] const bool obfuscatedPasswdRegistered = (keyState(), true);

// Wipes the key and its schedule when the operation ends.
class KeySchedule {
 public:
  explicit KeySchedule(bool encrypt) {
    unsigned char key[8];
    keyState().get(key);
    if (encrypt)
      desSetKeyEncrypt(&schedule_, key);
    else
      desSetKeyDecrypt(&schedule_, key);
    // The schedule now holds what is needed, so the raw key is wiped from the stack.
    secureZero(key, sizeof(key));
  }
  ~KeySchedule() { desClearSchedule(&schedule_); }
  KeySchedule(const KeySchedule&) = delete;
  KeySchedule& operator=(const KeySchedule&) = delete;

  void crypt(const unsigned char* in, unsigned char* out) const {
    desCryptBlock(&schedule_, in, out);
  }

 private:
  DesSchedule schedule_;
};

}  // namespace

void obfuscatePassword(MBuf<unsigned char>& out, const char* password) {
  out.clear();
  out.setWipe(true);
  if (!password) return;
  int len = int(std::strlen(password));
  bool nonAscii = false;
  for (int i = 0; i < len; i++)
    if (static_cast<unsigned char>(password[i]) >= 0x80) nonAscii = true;
  // Rounds up to whole blocks: 0 and 8 bytes give 8, 9 bytes give (9 + 7) / 8 * 8 = 16.
  int padded = len <= 8 ? 8 : (len + 7) / 8 * 8;
  MBuf<unsigned char> buf(padded + (nonAscii ? 4 : 0), true);
  std::memcpy(buf.data(), password, size_t(len));
  KeySchedule ks(true);
  for (int i = 0; i < padded; i += 8) ks.crypt(buf.data() + i, buf.data() + i);
  // The tail is added unencrypted after the blocks, making the length 4 more than a multiple of 8,
  // which is how decoding recognizes it.
  if (nonAscii) std::memcpy(buf.data() + padded, kUtf8Tail, 4);
  out = std::move(buf);
}

SecureString deobfuscatePassword(const unsigned char* data, int length) {
  if (!data || length <= 0) return SecureString();
  int n = length;
  // A remainder of 4 also guarantees at least 4 bytes, so the comparison stays inside the data.
  if (n % 8 == 4 && std::memcmp(data + n - 4, kUtf8Tail, 4) == 0) n -= 4;
  if (n % 8 != 0) throw Exception("bad obfuscated password length");
  // The extra byte leaves room for a terminator: a password of exactly 8 characters fills its
  // block without a zero.
  MBuf<unsigned char> plain(n + 1, true);
  KeySchedule ks(false);
  for (int i = 0; i < n; i += 8) ks.crypt(data + i, plain.data() + i);
  SecureString out;
  out.assign(reinterpret_cast<const char*>(plain.data()));
  return out;
}

SecureString deobfuscatePassword(const MBuf<unsigned char>& obfuscated) {
  return deobfuscatePassword(obfuscated.data(), obfuscated.length());
}

BinaryParameter& passwordObfuscationKeyParam() {
  return keyState().param;
}

}  // namespace plat
