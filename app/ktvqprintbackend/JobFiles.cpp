/*
 * Writes a print job as two files in a spool directory: the data copied from a descriptor, then an
 * ini text that names it. Both share a base name with a random part, fixed in the constructor. The
 * data has to be written first, because the description takes its path from that step. Failures
 * are thrown, and the destructor then removes whatever was created unless the files were marked as
 * kept.
 */
#include "app/ktvqprintbackend/JobFiles.h"

#include <sys/random.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>

#include "kqcore/base/plat/Exception.h"

namespace backend {

namespace {

constexpr size_t kMaxValue = 1024;

std::string iniValue(const std::string& text) {
  std::string out;
  // One space replaces one byte, and bytes from 0x80 up pass unchanged, so UTF-8 text survives.
  for (unsigned char c : text) out += c < 0x20 || c == 0x7f ? ' ' : char(c);
  if (out.size() > kMaxValue) {
    // With a three-byte character at offsets 1023 to 1025, out[1024] is a continuation byte, so
    // the cut moves to 1023 and drops the whole character.
    size_t cut = kMaxValue;
    // Never half a character: back up over continuation bytes.
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) cut--;
    out.resize(cut);
  }
  return out;
}

std::string randomHex() {
  unsigned char bytes[8];
  if (getrandom(bytes, sizeof bytes, 0) != ssize_t(sizeof bytes))
    throw plat::SystemException("getrandom", errno);
  std::string out;
  char hex[3];
  for (unsigned char b : bytes) {
    std::snprintf(hex, sizeof hex, "%02x", b);
    out += hex;
  }
  return out;
}

std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void writeAll(int fd, const char* data, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    // A write of 0 sets no errno, so it is reported as EIO instead of looping forever.
    if (w <= 0) throw plat::SystemExceptionFmt("write(%s)", w < 0 ? errno : EIO, path.c_str());
    data += w;
    n -= size_t(w);
  }
}

void closeChecked(int fd, const std::string& path) {
  if (close(fd) != 0) throw plat::SystemExceptionFmt("close(%s)", errno, path.c_str());
}

}  // namespace

std::string jobDescription(const JobInfo& job, const std::string& dataPath) {
  return "[Device]\nDeviceName=" + iniValue(job.printer) +
         "\n[Document]\nName=" + iniValue(job.title) + "\nCopies=" + std::to_string(job.copies) +
         "\n[" + job.format + "]\nFile1=" + iniValue(dataPath) + "\n";
}

JobFiles::JobFiles(const SpoolDir& dir, const char* jobId) : dir_(dir) {
  base_ = "job";
  // The limit of 24 counts the "job" prefix, so at most 21 characters of the id are kept; "42"
  // gives "job42-" and 16 hex digits.
  for (const char* p = jobId; *p && base_.size() < 24; p++)
    if (std::isalnum(static_cast<unsigned char>(*p))) base_ += *p;
  base_ += "-" + randomHex();
}

JobFiles::~JobFiles() {
  if (kept_) return;
  for (const std::string& name : made_) dir_.remove(name);
}

int JobFiles::create(const std::string& name) {
  int fd = dir_.create(name, 0644);
  // Recorded only once creation succeeded, so a file that already had this name is never removed
  // by the destructor.
  made_.push_back(name);
  return fd;
}

void JobFiles::writeData(int from, const JobInfo& job, bool (*cancelled)()) {
  std::string name = base_ + "." + lower(job.format);
  dataPath_ = dir_.path() + "/" + name;
  int fd = create(name);
  try {
    char buf[65536];
    for (;;) {
      // Asked before every read; an interrupted read comes back here through the EINTR branch.
      if (cancelled()) throw plat::Exception("the job was cancelled");
      ssize_t n = ::read(from, buf, sizeof buf);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        throw plat::SystemException("reading the job", errno);
      }
      writeAll(fd, buf, size_t(n), dataPath_);
    }
  } catch (...) {
    close(fd);
    throw;
  }
  // Outside the try block, so that a failing close is not followed by a second one on the same
  // descriptor.
  closeChecked(fd, dataPath_);
}

std::string JobFiles::writeDescription(const JobInfo& job) {
  std::string name = base_ + ".ini";
  std::string path = dir_.path() + "/" + name;
  std::string text = jobDescription(job, dataPath_);
  int fd = create(name);
  try {
    writeAll(fd, text.data(), text.size(), path);
  } catch (...) {
    close(fd);
    throw;
  }
  closeChecked(fd, path);
  return path;
}

}  // namespace backend
