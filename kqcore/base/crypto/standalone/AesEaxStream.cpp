/*
 * Protects a stream as a sequence of AES-EAX messages, each laid out as two header bytes, the
 * payload and a 16-byte tag. The classes supply the cipher steps for TaggedOutStream and
 * TaggedInStream. Each direction uses a 16-byte counter as the nonce and advances it once per
 * message, so both ends must start from the same key and counter and handle the messages in the
 * same order.
 */
#include "kqcore/base/crypto/AesEaxStream.h"

#include <cstring>
#include <utility>

#include "kqcore/base/crypto/LeCounter.h"
#include "kqcore/base/crypto/standalone/AesEax.h"
#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/rdr/InStream.h"
#include "kqcore/base/rdr/OutStream.h"

namespace crypto {

namespace {

constexpr int kTagLen = 16;

// An optional counter, so that the check reads as the interface states it.
struct OptionalCounter {
  const plat::MBuf<unsigned char>* p;
  bool operator!() const { return !p; }
  int length() const { return p->length(); }
};

void keyEax(AesEax* eax, unsigned char counter[16], const plat::MBuf<unsigned char>& key,
            const plat::MBuf<unsigned char>* counterIn) {
  PLAT_ASSERT((key.length() == 16) || (key.length() == 32));
  OptionalCounter counter_{counterIn};
  PLAT_ASSERT(!counter_ || counter_.length() == 16);
  eax->setKey(key.data(), key.length());
  // Without a given counter the nonces start at zero, so setting the same key again this way would
  // repeat nonces and with them the keystream.
  if (counterIn)
    std::memcpy(counter, counterIn->data(), 16);
  else
    std::memset(counter, 0, 16);
}

// The stream state: the counter, then the cipher's.
void serializeEax(rdr::OutStream& os, const unsigned char counter[16], const AesEax* eax) {
  os.writeBytes(counter, 16);
  eax->serialize(os);
}

}  // namespace

// ---- Out ----

AesEaxOutStream::AesEaxOutStream(rdr::OutStream* out, const plat::MBuf<unsigned char>& key,
                                 int bufSize)
    : TaggedOutStream(out, kTagLen, bufSize), eax_(new AesEax) {
  if (key.data()) setKey(key);
}

AesEaxOutStream::~AesEaxOutStream() {
  plat::secureZero(counter_, sizeof(counter_));
  delete eax_;
}

void AesEaxOutStream::setKey(const plat::MBuf<unsigned char>& key,
                             const plat::MBuf<unsigned char>* counter) {
  // Plaintext still pending would be sent under the new key and counter, so there must be none
  // when the key changes.
  PLAT_ASSERT(!plainLen());
  keyEax(eax_, counter_, key, counter);
}

bool AesEaxOutStream::protectMessage() {
  const int len = plainLen();
  unsigned char* f = frame();
  eax_->startMessage(counter_, 16);
  // startMessage has already absorbed the nonce, so the counter can move on at once.
  incrementLe(counter_, 16);
  // The header bytes are authenticated but stay readable. The tag goes right behind the payload,
  // so the frame needs len + 18 bytes: with 100 bytes of payload it starts at f + 102.
  eax_->addHeader(f, 2);
  eax_->encrypt(f + 2, size_t(len));
  eax_->computeTag(f + 2 + len, kTagLen);
  return true;
}

void AesEaxOutStream::serialize(rdr::OutStream& os) {
  TaggedOutStream::serialize(os);
  serializeEax(os, counter_, eax_);
}

void AesEaxOutStream::unserialize(rdr::InStream& is) {
  // The parts are read in the order serialize wrote them. The base state is adopted last, so a
  // throw while reading the cipher state keeps it from being taken over.
  State base = readState(is);
  unserializeCounterThen(is, counter_, [&] { eax_->unserialize(is); });
  adoptState(std::move(base));
}

// ---- In ----

AesEaxInStream::AesEaxInStream(rdr::InStream* in, const plat::MBuf<unsigned char>& key, int bufSize)
    : TaggedInStream(in, kTagLen, true, bufSize), eax_(new AesEax) {
  if (key.data()) setKey(key);
}

AesEaxInStream::~AesEaxInStream() {
  plat::secureZero(counter_, sizeof(counter_));
  delete eax_;
}

void AesEaxInStream::setKey(const plat::MBuf<unsigned char>& key,
                            const plat::MBuf<unsigned char>* counter) {
  const bool inMsg = inMessage();
  PLAT_ASSERT(!inMsg);
  keyEax(eax_, counter_, key, counter);
}

void AesEaxInStream::processHeader(const unsigned char* header) {
  eax_->startMessage(counter_, 16);
  incrementLe(counter_, 16);
  eax_->addHeader(header, 2);
}

// Pieces may have any length, since the cipher carries partial blocks over. The decrypted bytes
// are not authenticated until checkTag has passed.
void AesEaxInStream::processPayload(unsigned char* data, int len) {
  eax_->decrypt(data, size_t(len));
}

bool AesEaxInStream::checkTag(const unsigned char* tag) {
  unsigned char want[kTagLen];
  eax_->computeTag(want, kTagLen);
  bool ok = plat::constantTimeEqual(want, tag, kTagLen);
  plat::secureZero(want, sizeof(want));
  // A mismatch is reported by the exception, so this method does not return false.
  if (!ok) throw plat::Exception("AES authentication failure");
  return true;
}

void AesEaxInStream::serialize(rdr::OutStream& os) {
  TaggedInStream::serialize(os);
  serializeEax(os, counter_, eax_);
}

void AesEaxInStream::unserialize(rdr::InStream& is) {
  State base = readState(is);
  unserializeCounterThen(is, counter_, [&] { eax_->unserialize(is); });
  adoptState(std::move(base));
}

}  // namespace crypto
