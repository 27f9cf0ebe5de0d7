/*
 * Binds each message to its place in the stream by feeding a counter into the HMAC ahead of the
 * length field and payload. The sender computes the tag in one go over a complete frame; the
 * receiver spreads the same computation over header, payload and tag calls, with the running HMAC
 * held in mac_. Both ends step their counter once per message, so they stay in step only if every
 * message is processed in order. The hand-over record is base state, counter, then HMAC state, and
 * reading must follow that order.
 */
#include "kqcore/base/crypto/HmacShaStream.h"

#include <cstring>
#include <utility>

#include "kqcore/base/crypto/LeCounter.h"
#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/rdr/InStream.h"
#include "kqcore/base/rdr/OutStream.h"

namespace crypto {

namespace {

int blockSizeOf(int digestBits) {
  return digestBits < 257 ? 64 : 128;
}

}  // namespace

// ---- Out ----

HmacShaOutStream::HmacShaOutStream(rdr::OutStream* out, int digestBits, int bufSize)
    : TaggedOutStream(out, digestBits / 8, bufSize), mac_(digestBits, 0, nullptr) {}

HmacShaOutStream::~HmacShaOutStream() {
  plat::secureZero(counter_, sizeof(counter_));
}

void HmacShaOutStream::setKey(const plat::MBuf<unsigned char>& key,
                              const unsigned char counter[16]) {
  const int correctKeyLen = blockSizeOf(mac_.digestBits());
  PLAT_ASSERT(key.length() == correctKeyLen);
  // Plaintext already pending would otherwise go out under the new key and counter.
  PLAT_ASSERT(!plainLen());
  mac_.setKey(key.length(), key.data());
  std::memcpy(counter_, counter, 16);
}

bool HmacShaOutStream::protectMessage() {
  const int len = plainLen();
  mac_.update(16, counter_);
  incrementLe(counter_, 16);
  mac_.update(2 + len, frame());
  // The whole digest lands directly behind the payload: for 3 bytes and SHA-256, at offset 5 of a
  // 37-byte frame.
  mac_.final(frame() + 2 + len, tagLen());
  mac_.reset();
  return true;
}

void HmacShaOutStream::serialize(rdr::OutStream& os) {
  TaggedOutStream::serialize(os);
  os.writeBytes(counter_, 16);
  mac_.serialize(os);
}

void HmacShaOutStream::unserialize(rdr::InStream& is) {
  // The base state waits in a local until the counter and HMAC state have been read, so an
  // exception on the way leaves the stream's base state in place.
  State base = readState(is);
  unserializeCounterThen(is, counter_, [&] { mac_.unserialize(is); });
  adoptState(std::move(base));
}

// ---- In ----

HmacShaInStream::HmacShaInStream(rdr::InStream* in, int digestBits, int bufSize)
    : TaggedInStream(in, digestBits / 8, true, bufSize), mac_(digestBits, 0, nullptr) {}

HmacShaInStream::~HmacShaInStream() {
  plat::secureZero(counter_, sizeof(counter_));
}

void HmacShaInStream::setKey(const plat::MBuf<unsigned char>& key,
                             const unsigned char counter[16]) {
  const int correctKeyLen = blockSizeOf(mac_.digestBits());
  PLAT_ASSERT(key.length() == correctKeyLen);
  const bool inMsg = inMessage();
  PLAT_ASSERT(!inMsg);
  mac_.setKey(key.length(), key.data());
  std::memcpy(counter_, counter, 16);
}

void HmacShaInStream::processHeader(const unsigned char* header) {
  mac_.reset();
  mac_.update(16, counter_);
  // Stepped at the header, so a state saved in mid-message already holds the next message's
  // counter.
  incrementLe(counter_, 16);
  mac_.update(2, header);
}

void HmacShaInStream::processPayload(unsigned char* data, int len) {
  mac_.update(len, data);
}

// A mismatch never comes back as false: it throws.
bool HmacShaInStream::checkTag(const unsigned char* tag) {
  unsigned char mac[64];
  mac_.final(mac, sizeof(mac));
  bool ok = plat::constantTimeEqual(mac, tag, size_t(tagLen()));
  plat::secureZero(mac, sizeof(mac));
  if (!ok) throw plat::Exception("HMAC authentication failure");
  return true;
}

void HmacShaInStream::serialize(rdr::OutStream& os) {
  TaggedInStream::serialize(os);
  os.writeBytes(counter_, 16);
  mac_.serialize(os);
}

void HmacShaInStream::unserialize(rdr::InStream& is) {
  State base = readState(is);
  unserializeCounterThen(is, counter_, [&] { mac_.unserialize(is); });
  adoptState(std::move(base));
}

}  // namespace crypto
