/*
 * Opens, reads and closes stdio streams around one shared pair, the stream and its ownership flag.
 * Opening, closing and destruction all swap that pair through reset, while release just gives the
 * stream away. open turns mode and flags into matching descriptor flags and a stdio mode, then
 * adopts the result as owned. The readers work from the current position and assert that a stream
 * is present.
 */
#include "kqcore/base/plat/FilePtr.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/File.h"
#include "kqcore/base/plat/LogSrc.h"

namespace plat {

namespace {

LogSrc filePtrLog("FilePtr");

void filePtrLogError(const char* text) {
  filePtrLog.error("%s", text);
}

[[noreturn]] void throwTooLarge(long long length, int maxSize) {
  throw Exception(0, "Error: file is too large (%lld > %d)", length, maxSize);
}

}  // namespace

FilePtr::FilePtr(const char* path, int mode, int flags) : own_(false), stream_(nullptr) {
  open(path, mode, flags);
}

FilePtr::~FilePtr() {
  closeNoThrow();
}

void FilePtr::closeNoThrow() noexcept {
  try {
    reset(nullptr, false);
  } catch (const Exception& e) {
    if (logCloseErrors_) {
      try {
        filePtrLogError(e.str());
      } catch (...) {
      }
    }
  }
}

void FilePtr::open(const char* path, int mode, int flags) {
  PLAT_ASSERT(path != nullptr);
  PLAT_ASSERT(mode >= kRead && mode <= kReadWrite);
  // Emptying first means that any failure below leaves the object without a stream.
  reset(nullptr, false);
  if (!strcmp(path, "-")) {
    if (mode == kRead) {
      reset(stdin, false);
    } else if (mode == kWrite) {
      reset(stdout, false);
    } else {
      throw Exception("Invalid mode for stdin/stdout");
    }
    return;
  }

  int oflags;
  const char* stdioMode;
  if (mode == kRead) {
    oflags = O_RDONLY;
    stdioMode = "r";
  } else if (mode == kWrite) {
    if (flags & kAppend) {
      oflags = O_WRONLY | O_CREAT | O_APPEND;
      stdioMode = "a";
    } else {
      oflags = O_WRONLY | O_CREAT | O_TRUNC;
      stdioMode = "w";
    }
  } else if (flags & kTruncate) {
    oflags = O_RDWR | O_CREAT | O_TRUNC;
    stdioMode = "w+";
  } else {
    // Without kCreate a missing file fails to open, and existing contents are kept either way.
    oflags = O_RDWR | ((flags & kCreate) ? O_CREAT : 0);
    stdioMode = "r+";
  }
  FILE* f = fileOpenStream(path, oflags, stdioMode, (flags & kPrivate) ? 0600 : 0664);
  if (!f) {
    if (flags & kNoThrow) return;
    throw SystemExceptionFmt("Error opening \"%s\"", errno, path);
  }
  reset(f, true);
}

void FilePtr::reset(FILE* stream, bool own) {
  FILE* old = stream_;
  bool ownedOld = own_;
  // The members change before fclose, so if that throws, the object already holds the new stream
  // and the old one is not closed twice. Passing the current stream again changes only its
  // ownership.
  stream_ = stream;
  own_ = own;
  if (old && ownedOld && old != stream && fclose(old) != 0) throw StdlibException("fclose");
}

FILE* FilePtr::release() noexcept {
  FILE* f = stream_;
  stream_ = nullptr;
  own_ = false;
  return f;
}

void FilePtr::flush() {
  if (stream_ && fflush(stream_) != 0) throw StdlibException("fflush");
}

bool FilePtr::readLine(DString& out) {
  PLAT_ASSERT(stream_ != nullptr);
  out.reserve(64);
  out.clear();
  int len = 0;
  bool complete = false;
  for (;;) {
    // Reserving twice the length keeps copying cheap for long lines: after 100 bytes there is room
    // for 202. The data pointer is fetched again afterwards because the buffer may move.
    out.reserve(2 * len + 2);
    char* p = out.data() + len;
    if (!fgets(p, out.capacity() - len, stream_)) {
      if (ferror(stream_)) throw SystemException("Error reading from file", errno);
      break;
    }
    len += int(strlen(p));
    // No newline means either that the buffer was full or that the file ended, so the loop reads
    // on to find out.
    if (len > 0 && out.data()[len - 1] == '\n') {
      out.data()[--len] = '\0';
      complete = true;
      break;
    }
  }
  // An empty line has `complete` set and returns true; only the end of the file with nothing read
  // gives false.
  if (!complete && len == 0) return false;
  out.makeValidUtf8();
  return true;
}

MBuf<unsigned char> FilePtr::readAll(int maxSize, bool wipe) {
  PLAT_ASSERT(stream_ != nullptr);
  int64_t length = fileGetLength(stream_);
  if (length > maxSize) throwTooLarge(length, maxSize);
  // The limit above applies to the whole length, but the buffer only to what is left: length 10 at
  // position 6 gives 4. A position past the end gives an empty buffer.
  int64_t remaining = length - fileTell(stream_);
  MBuf<unsigned char> buf(remaining > 0 ? int(remaining) : 0, wipe);
  int used = 0;
  // Read to the end: the file may have changed since its length was taken.
  for (;;) {
    if (used < buf.length()) {
      used += int(fread(buf.data() + used, 1, size_t(buf.length() - used), stream_));
      if (used < buf.length()) {
        if (ferror(stream_)) throw StdlibException("Reading from file failed");
        break;
      }
      continue;
    }
    // The buffer is full, so one byte is probed; a file of the expected size ends here without
    // growing it.
    int c = getc(stream_);
    if (c == EOF) {
      if (ferror(stream_)) throw StdlibException("Reading from file failed");
      break;
    }
    if (used >= maxSize) throwTooLarge((long long)used + 1, maxSize);
    int64_t grown = int64_t(used) * 2;
    if (grown < 4096) grown = 4096;
    // After the check above, used is below maxSize, so even the capped size has room for the
    // probed byte.
    if (grown > maxSize) grown = maxSize;
    buf.resize(int(grown));
    buf[used++] = static_cast<unsigned char>(c);
  }
  if (used < buf.length()) buf.resize(used);
  return buf;
}

}  // namespace plat
