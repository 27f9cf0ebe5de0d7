/*
 * Decodes hex digit pairs from the underlying stream into this stream's own buffer, which
 * BufferedInStream then serves to readers.
 */
#include "kqcore/base/rdr/HexInStream.h"

namespace rdr {

namespace {

int hexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  throw plat::Exception("Invalid hex digit");
}

}  // namespace

HexInStream::HexInStream(InStream* is, int bufferSize)
    : BufferedInStream(bufferSize), underlying(is) {
  underlying->setCheckpoint();
}

int HexInStream::readData(uint8_t* buf, int length) {
  // A bad first character is reported before waiting for its partner.
  if (underlying->nUnread() > 0) hexValue(*underlying->getPtr());
  uint8_t pair[2];
  int n = length;
  const uint8_t* p = underlying->readItems(pair, 2, &n);
  for (int i = 0; i < n; i++) buf[i] = uint8_t((hexValue(p[2 * i]) << 4) | hexValue(p[2 * i + 1]));
  // Moved only after the pairs are decoded: if readItems blocks on half a pair, the underlying
  // stream rewinds here and the first digit is read again.
  underlying->setCheckpoint();
  return n;
}

}  // namespace rdr
