/*
 * Stores values as private files named after their keys, and serves such a store to a peer over a
 * message channel. File operations turn the key into path_ through keyPath, which refuses
 * malformed keys; a write then makes the directories and replaces the file by way of a temporary
 * one. The channel helper keeps a half-read request in its members between calls and turns to the
 * store once the key, the operation and any value are in.
 */
#include "kqcore/base/os/PersistentStore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "kqcore/base/os/AppInfo.h"
#include "kqcore/base/plat/Dir.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/File.h"
#include "kqcore/base/plat/FilePtr.h"
#include "kqcore/base/plat/TransactedFile.h"
#include "kqcore/base/rdr/Exceptions.h"
#include "kqcore/base/rdr/FramedOutStream.h"

namespace os {

namespace {

constexpr unsigned kMaxKeyLength = 1024;
constexpr int kOpGet = 0;
constexpr int kOpSet = 1;
constexpr int kOpRemove = 2;

// Mode 0700 on a directory of the store, whatever the umask left it with.
void keepPrivate(const char* dir) {
  // lstat sees a symbolic link as a link, so one in a directory's place ends in ENOTDIR below;
  // chmod would otherwise change the link's target.
  struct stat st;
  if (lstat(dir, &st) != 0) throw plat::SystemExceptionFmt("mkDir(%s)", errno, dir);
  if (!S_ISDIR(st.st_mode)) throw plat::SystemExceptionFmt("mkDir(%s)", ENOTDIR, dir);
  if ((st.st_mode & 07777) != 0700 && chmod(dir, 0700) != 0)
    throw plat::SystemExceptionFmt("mkDir(%s)", errno, dir);
}

// Unbuffered: stdio would keep a copy of the value in a buffer it frees
// unwiped.
void unbuffered(FILE* f) {
  if (f) setvbuf(f, nullptr, _IONBF, 0);
}

plat::String tooLargeText(int64_t size) {
  // A negative size means that reading stopped at the limit, so the full length is not known.
  if (size < 0)
    return plat::String::format("Value of more than %d bytes exceeds the maximum of %d",
                                PersistentStore::kMaxValueSize, PersistentStore::kMaxValueSize);
  return plat::String::format("Value of %lld bytes exceeds the maximum of %d",
                              static_cast<long long>(size), PersistentStore::kMaxValueSize);
}

}  // namespace

PersistentStore::ValueTooLarge::ValueTooLarge(int64_t size)
    : plat::Exception(tooLargeText(size).c_str()) {}

PersistentStoreFile::PersistentStoreFile(const char* directory) : dir_(directory) {}

std::unique_ptr<PersistentStoreFile> PersistentStoreFile::forName(const char* name) {
  plat::String dir = getPersistentStoreDir(name);
  return std::make_unique<PersistentStoreFile>(dir.c_str());
}

PersistentStoreFile& PersistentStoreFile::getDefault() {
  static PersistentStoreFile store(getPersistentStoreDir(nullptr).c_str());
  return store;
}

bool PersistentStoreFile::isValidKey(const char* key) {
  if (!key || !*key || key[0] == '/') return false;
  // Looks at one component between slashes at a time: "a/../b" is refused for its middle part,
  // while "a..b" is a single component of four characters and passes.
  for (const char* p = key; *p;) {
    const char* slash = std::strchr(p, '/');
    size_t n = slash ? size_t(slash - p) : std::strlen(p);
    if (n == 2 && p[0] == '.' && p[1] == '.') return false;
    p += n;
    if (*p == '/') p++;
  }
  // Another writer's temporary file, never a value.
  return !plat::TransactedFile::isTempName(key);
}

bool PersistentStoreFile::keyPath(const char* key) {
  if (!isValidKey(key)) return false;
  // path_ is one buffer shared by all operations, so it holds a key's path only until the next
  // call.
  path_.clear();
  path_.appendf("%s%c%s", dir_.c_str(), '/', key);
  return true;
}

void PersistentStoreFile::makeKeyDirs(const char* key) {
  plat::mkDirs(dir_.c_str(), true, false);
  keepPrivate(dir_.c_str());
  std::string sub = dir_.c_str();
  // Each round adds the component before the next slash: "a/b/c" makes a, then a/b. The last part
  // is the file's own name and is not made here.
  for (const char* p = key; const char* slash = std::strchr(p, '/'); p = slash + 1) {
    sub += "/";
    sub.append(p, size_t(slash - p));
    // EEXIST may also mean that a plain file has the name; keepPrivate then refuses it.
    if (mkdir(sub.c_str(), 0700) != 0 && errno != EEXIST)
      throw plat::SystemExceptionFmt("mkDir(%s)", errno, sub.c_str());
    keepPrivate(sub.c_str());
  }
}

bool PersistentStoreFile::get(const char* key, plat::MBuf<unsigned char>& out) {
  out = plat::MBuf<unsigned char>();
  if (!keyPath(key)) return false;
  try {
    plat::FilePtr f(path_.c_str(), plat::FilePtr::kRead, 0);
    unbuffered(f.get());
    out = f.readAll(kMaxValueSize, true);
  } catch (plat::Exception&) {
    return false;
  }
  return true;
}

void PersistentStoreFile::set(const char* key, const plat::MBuf<unsigned char>& value) {
  if (!keyPath(key)) return;
  // Checked before any directory is made, so a refused value leaves no trace on disk.
  if (value.length() > kMaxValueSize) throw ValueTooLarge(value.length());
  makeKeyDirs(key);
  // The bytes go to a temporary path and get the key's name only at commit, so an exception before
  // that leaves the old value in place.
  plat::TransactedFile file(path_.c_str(), plat::FilePtr::kPrivate);
  unbuffered(file.get());
  // An empty value skips the write and still becomes a file, which sets it apart from a missing
  // key.
  if (value.length() > 0 &&
      fwrite(value.data(), 1, size_t(value.length()), file.get()) != size_t(value.length()))
    throw plat::StdlibException("Error writing \"%s\"", file.tempPath());
  // Private whatever the umask or an older file's mode.
  if (fchmod(fileno(file.get()), 0600) != 0)
    throw plat::StdlibException("fchmod(%s)", file.tempPath());
  file.commit();
}

void PersistentStoreFile::remove(const char* key) {
  // Handled before keyPath, which would refuse an empty key and remove nothing.
  if (!key || !*key) {
    plat::rmDirNoThrow(dir_.c_str(), true);
    return;
  }
  if (!keyPath(key)) return;
  plat::fileRemoveNoThrow(path_.c_str());
  // The key's own directories, innermost first, while they are empty.
  std::string rest = key;
  // For "a/b/c" this tries a/b and then a. rmdir fails on a directory that still has entries,
  // which ends the walk and keeps other keys; the store directory itself is not tried.
  for (size_t slash; (slash = rest.rfind('/')) != std::string::npos && slash > 0;) {
    rest.resize(slash);
    std::string dir = std::string(dir_.c_str()) + "/" + rest;
    if (rmdir(dir.c_str()) != 0) break;
  }
}

PersistentStoreBlockingHelper::PersistentStoreBlockingHelper(io::MsgIpc* channel,
                                                             PersistentStore* store)
    : store_(store) {
  ipc = channel;
  // Values are credentials: the channel's buffers must not keep them.
  channel->setWipe(true);
  channel->addReader("persistentStore", this);
}

PersistentStoreBlockingHelper::~PersistentStoreBlockingHelper() {
  if (ipc) ipc->removeReader(this);
  ipc = nullptr;
}

bool PersistentStoreBlockingHelper::readMsg(const char*, rdr::InStream& in, io::MsgIpc* channel) {
  // A set may take several calls. Key and operation are read once, and started_ sends later calls
  // straight on to the value.
  if (!started_) {
    key_ = in.readString(kMaxKeyLength, true);
    op_ = in.readU8();
    in.setCheckpoint();
    started_ = true;
    // One byte over the maximum tells a value that is too large.
    value_ = std::make_unique<rdr::MemOutStream>(-1, PersistentStore::kMaxValueSize + 1);
    value_->setWipe(true);
  }
  if (op_ == kOpSet) {
    bool complete = false;
    try {
      complete = rdr::copyAvailable(in, *value_, true);
    } catch (rdr::OutStreamFull&) {
      // Put back before the throw, so that the next message is read as a new request.
      started_ = false;
      value_.reset();
      throw PersistentStore::ValueTooLarge(-1);
    }
    if (!complete) return false;
  }
  // Cleared before the store is called, so an exception from there does not leave the helper in
  // the middle of a request.
  started_ = false;

  rdr::FramedOutStream& out = channel->writeMsg("persistentStoreResp");
  out.writeU8(uint8_t(op_));
  if (op_ == kOpRemove) {
    store_->remove(key_.c_str());
  } else if (op_ == kOpSet) {
    plat::MBuf<unsigned char> value;
    // Marked before the bytes arrive, so the value is wiped when the buffer goes.
    value.setWipe(true);
    value_->takeBuffer(value);
    value_.reset();
    store_->set(key_.c_str(), value);
  } else if (op_ == kOpGet) {
    plat::MBuf<unsigned char> value;
    value.setWipe(true);
    bool found = store_->get(key_.c_str(), value);
    // The flag tells an empty value from a missing one, as neither is followed by any bytes.
    out.writeU8(found ? 1 : 0);
    if (found && value.length() > 0) out.writeBytes(value.data(), value.length());
  }
  out.endMsg(true);
  return true;
}

}  // namespace os
