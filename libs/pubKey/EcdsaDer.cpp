/*
 * Turns a DER signature into two equal-width halves in place. The outer element must end exactly
 * at the end of the buffer; the same reader then takes the two integers in turn, each starting
 * where the one before ended. The halves are put together in a second buffer, so a throw leaves
 * the caller's bytes as they were.
 */
#include "libs/pubKey/EcdsaDer.h"

#include <cstring>

#include "kqcore/base/plat/Exception.h"

namespace pubKey {

namespace {

[[noreturn]] void bad() {
  throw plat::Exception("Bad ASN.1");
}

// The element of `tag` at `pos`; its value is [*start, *start + *len).
void readElement(const plat::MBuf<unsigned char>& b, int& pos, int tag, int* start, int* len) {
  int n = b.length();
  if (pos + 2 > n || b[pos] != tag) bad();
  int l = b[pos + 1];
  pos += 2;
  if (l == 0x81) {
    if (pos + 1 > n) bad();
    l = b[pos];
    pos += 1;
  } else if (l == 0x82) {
    if (pos + 2 > n) bad();
    l = (b[pos] << 8) | b[pos + 1];
    pos += 2;
  } else if (l & 0x80) {
    throw plat::Exception("unexpected ASN.1 data");
  }
  // Measured against the bytes left after the header.
  if (l > n - pos) bad();
  *start = pos;
  *len = l;
}

}  // namespace

void ecdsaDerToRaw(plat::MBuf<unsigned char>& sig) {
  int pos = 0, seq = 0, seqLen = 0;
  readElement(sig, pos, 0x30, &seq, &seqLen);
  if (seq + seqLen != sig.length()) bad();
  int at[2], len[2];
  for (int i = 0; i < 2; i++) {
    readElement(sig, pos, 0x02, &at[i], &len[i]);
    // DER puts 00 before an integer whose top bit is set: 00 80 01 becomes 80 01.
    if (len[i] > 0 && sig[at[i]] == 0) {
      at[i]++;
      len[i]--;
    }
    pos = at[i] + len[i];
  }
  int w = len[0] > len[1] ? len[0] : len[1];
  plat::MBuf<unsigned char> raw(2 * w, true);
  for (int i = 0; i < 2; i++)
    if (len[i]) std::memcpy(raw.data() + i * w + (w - len[i]), sig.data() + at[i], size_t(len[i]));
  sig = std::move(raw);
}

}  // namespace pubKey
