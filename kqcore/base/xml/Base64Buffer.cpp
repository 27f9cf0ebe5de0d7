/*
 * Converts bytes to base64 text and back, with a buffer object that holds the latest result.
 * Decoding takes two passes over the text: one counts digits to size the buffer, the second stores
 * bytes and checks each group. Both share one character classifier, so they agree on what is
 * skipped or rejected. Encoding and decoding write to the same storage, so a returned pointer
 * lasts only until the next call that overwrites or releases it.
 */
#include "kqcore/base/xml/Base64Buffer.h"

#include <cstring>

#include "kqcore/base/plat/Base64.h"
#include "kqcore/base/xml/Parser.h"

namespace xml {

namespace {

// 18 groups make a line of 72 characters from 54 bytes; the literal 54 in base64EncodedSize and
// encode must change with it.
constexpr int kGroupsPerLine = 18;

// Character classes besides the 64 digit values.
constexpr int kPad = 64;
constexpr int kSkip = 65;
constexpr int kEnd = 66;
constexpr int kBad = 67;

int classify(char ch) {
  if (ch >= 'A' && ch <= 'Z') return ch - 'A';
  if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
  if (ch >= '0' && ch <= '9') return ch - '0' + 52;
  switch (ch) {
    case '+':
      return 62;
    case '/':
      return 63;
    case '=':
      return kPad;
    case ' ':
    case '\t':
    case '\r':
    case '\n':
      return kSkip;
    case '\0':
      return kEnd;
    default:
      return kBad;
  }
}

// The decoder behind base64Decode; *written receives the bytes stored.
bool decodeInto(const char* text, unsigned char* out, int outSize, int* code, int* written) {
  const char* p = text ? text : "";
  int pos = 0;
  // Skips whitespace but never steps past the terminator, so calling it again at the end keeps
  // returning kEnd.
  auto next = [&p] {
    int v;
    do {
      v = classify(*p);
      if (v != kEnd) p++;
    } while (v == kSkip);
    return v;
  };
  auto finish = [&](bool ok, int c) {
    if (code) *code = c;
    *written = pos;
    return ok;
  };
  for (;;) {
    int a = next();
    if (a == kBad) return finish(false, kBase64BadChar);
    if (a == kEnd) return finish(true, kNoError);
    if (a == kPad) return finish(true, pos == outSize ? kNoError : kBase64Truncated);

    int b = next();
    if (b == kBad) return finish(false, kBase64BadChar);
    if (b == kEnd || b == kPad) return finish(true, kBase64Truncated);
    // Room is checked before each store, so bytes already written stay in out when this fails.
    if (pos == outSize) return finish(false, kBase64BufferTooSmall);
    out[pos++] = (unsigned char)((a << 2) | (b >> 4));

    int c = next();
    if (c == kBad) return finish(false, kBase64BadChar);
    if (c == kEnd) return finish(true, kBase64Truncated);
    // With the buffer full, padding is the expected end: "QQ==" with outSize 1 stores one byte and
    // stops here without error, while another digit means the buffer is too small.
    if (pos == outSize)
      return c == kPad ? finish(true, kNoError) : finish(false, kBase64BufferTooSmall);
    if (c == kPad) return finish(true, kBase64Truncated);
    out[pos++] = (unsigned char)((b << 4) | (c >> 2));

    int d = next();
    if (d == kBad) return finish(false, kBase64BadChar);
    if (d == kEnd) return finish(true, kBase64Truncated);
    if (pos == outSize)
      return d == kPad ? finish(true, kNoError) : finish(false, kBase64BufferTooSmall);
    if (d == kPad) return finish(true, kBase64Truncated);
    out[pos++] = (unsigned char)((c << 6) | d);
  }
}

}  // namespace

int base64EncodedSize(int n, bool lineBreaks) noexcept {
  if (n < 0) n = 0;
  // The 5 is one group plus the terminator. Division truncates toward zero, so n = 0 also gives 5;
  // n = 4 gives 1 * 4 + 5 = 9.
  return ((n - 1) / 3) * 4 + 5 + (lineBreaks ? n / 54 : 0);
}

int base64DecodedSize(const char* text, int* code) noexcept {
  if (code) *code = kNoError;
  int count = 0;
  int pads = 0;
  for (const char* p = text; p && *p; p++) {
    int v = classify(*p);
    if (v == kSkip) continue;
    if (v == kBad) {
      if (code) *code = kBase64BadChar;
      return 0;
    }
    count++;
    // A digit resets the count, so only trailing padding is subtracted: "QUI=" gives 3 * (4 - 1) /
    // 4 = 2 bytes.
    pads = v == kPad ? pads + 1 : 0;
  }
  if (count % 4 && code) *code = kBase64DataSizeNotMultipleOf4;
  return 3 * (count - pads) / 4;
}

bool base64Decode(const char* text, unsigned char* out, int outSize, int* code) noexcept {
  int written;
  return decodeInto(text, out, outSize < 0 ? 0 : outSize, code, &written);
}

void Base64Buffer::reserve(int size) {
  if (size <= size_) return;
  // Old contents are dropped, not copied. Releasing first also leaves the object empty and
  // consistent if new throws.
  release();
  data_ = new unsigned char[size_t(size)];
  size_ = size;
}

const char* Base64Buffer::encode(const void* bytes, int count, bool lineBreaks) {
  if (count < 0) count = 0;
  plat::String text = plat::base64Encode(count, static_cast<const unsigned char*>(bytes));
  reserve(base64EncodedSize(count, lineBreaks));
  char* o = reinterpret_cast<char*>(data_);
  int len = text.length();
  constexpr int kLine = kGroupsPerLine * 4;
  for (int i = 0; i < len; i += kLine) {
    int n = len - i < kLine ? len - i : kLine;
    std::memcpy(o, text.get() + i, size_t(n));
    o += n;
    // A break follows each run of 54 whole bytes, as the room computed by
    // base64EncodedSize allows (a last line from 52 or 53 bytes has none).
    if (lineBreaks && (i / kLine + 1) * 54 <= count) *o++ = '\n';
  }
  *o = '\0';
  return reinterpret_cast<const char*>(data_);
}

const unsigned char* Base64Buffer::decode(const char* text, int* length, int* code) {
  if (length) *length = 0;
  int sizeCode;
  int size = base64DecodedSize(text, &sizeCode);
  if (code) *code = sizeCode;
  if (sizeCode == kBase64BadChar || size == 0) return nullptr;
  reserve(size);
  int decodeCode;
  int written;
  bool ok = decodeInto(text, data_, size, &decodeCode, &written);
  // The decoder's code takes precedence over the sizing one: "QUI" still yields two bytes,
  // reported as kBase64Truncated.
  if (code) *code = decodeCode ? decodeCode : sizeCode;
  if (!ok || !written) return nullptr;
  if (length) *length = written;
  return data_;
}

void Base64Buffer::release() noexcept {
  delete[] data_;
  data_ = nullptr;
  size_ = 0;
}

}  // namespace xml
