/*
 * Gathers an item of known length over several calls, with length marking a read in progress and
 * done the bytes consumed so far. An item wholly in the window at the first read is returned in
 * place; otherwise pieces are copied to a buffer and the checkpoint follows each one. A finished
 * read or skip keeps its state, so reset must come before the next item; readString resets by
 * itself on completion.
 */
#include "kqcore/base/rdr/ByteReader.h"

#include <cstring>

#include "kqcore/base/plat/Utf8.h"

namespace rdr {

namespace {

uint8_t* allocBuffer(int n) {
  return reinterpret_cast<uint8_t*>(new char[size_t(n)]);
}

void freeBuffer(uint8_t* p) {
  delete[] reinterpret_cast<char*>(p);
}

}  // namespace

void ByteReader::init(InStream* in, int len, uint8_t* buf, bool copy) {
  if (length != 0) {
    if (len != length) throw plat::Exception("ByteReader::init: bad len");
    return;
  }
  reset();
  if (len < 0) throw plat::Exception("ByteReader::init: bad len");
  stream = in;
  stream->setCheckpoint();
  length = len;
  buffer = buf;
  ownBuffer = false;
  mustCopy = copy;
}

Bytes ByteReader::read(bool wait) {
  Bytes none;
  if (length == 0) {
    // Data is null here unless init was given a buffer.
    none.data = buffer;
    return none;
  }
  if (done == 0 && !mustCopy) {
    if (stream->nUnread() == 0 && !stream->check(wait, 1)) return none;
    if (stream->nUnread() >= length) return stream->takeBytes(length);
  }
  if (!buffer) {
    buffer = allocBuffer(length);
    ownBuffer = true;
  }
  while (done < length) {
    if (stream->nUnread() == 0 && !stream->check(wait, 1)) return none;
    // With length 10, done 6 and 8 bytes unread, this takes 4 and leaves the rest for whoever
    // reads next.
    int n = stream->nUnread() < length - done ? stream->nUnread() : length - done;
    std::memcpy(buffer + done, stream->takeBytes(n).data, size_t(n));
    stream->setCheckpoint();
    done += n;
  }
  Bytes all;
  all.length = length;
  all.data = buffer;
  return all;
}

bool ByteReader::skip(bool wait) {
  while (done < length) {
    if (stream->nUnread() == 0 && !stream->check(wait, 1)) return false;
    int n = stream->nUnread() < length - done ? stream->nUnread() : length - done;
    stream->takeBytes(n);
    stream->setCheckpoint();
    done += n;
  }
  return true;
}

plat::String ByteReader::readString(InStream* in, unsigned maxLength, bool wait) {
  if (length == 0) {
    uint32_t len = in->readU32();
    if (len > maxLength || len > uint32_t(InStream::kMaxStringLength))
      throw StringTooLongException();
    if (len == 0) {
      in->setCheckpoint();
      return plat::String("");
    }
    uint8_t* buf = allocBuffer(int(len) + 1);
    buf[len] = 0;
    try {
      // init stores buf only after its last step that can throw, so the catch below frees it
      // exactly once.
      init(in, int(len), buf, true);
    } catch (...) {
      freeBuffer(buf);
      throw;
    }
    ownBuffer = true;
  }
  if (!read(wait).data) return plat::String();
  char* text = reinterpret_cast<char*>(buffer);
  int len = length;
  // Ownership is given up before reset, which would otherwise free the text that adopt takes over.
  ownBuffer = false;
  buffer = nullptr;
  stream->setCheckpoint();
  reset();
  plat::String result = plat::String::adopt(text);
  if (!plat::isValidUtf8(text, text + len)) result = plat::fixUtf8(text, text + len);
  return result;
}

void ByteReader::reset() {
  if (ownBuffer) freeBuffer(buffer);
  stream = nullptr;
  buffer = nullptr;
  done = 0;
  length = 0;
  ownBuffer = false;
  mustCopy = false;
}

}  // namespace rdr
