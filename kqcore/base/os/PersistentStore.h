// A small persistent map from text keys to byte values: one file per key in
// a store directory, holding exactly the value bytes. A key may contain "/"
// and then lives in subdirectories; keys are relative, and one that begins
// with "/", has a ".." component or ends in the form of a temporary name of
// plat::TransactedFile is refused (get finds nothing, set and remove do
// nothing). Values hold at most kMaxValueSize bytes. Values are often
// credentials: every value file has mode 0600 and every directory of the
// store 0700, whatever the umask.
//
// PersistentStoreBlockingHelper serves a store to another process over an
// io::MsgIpc channel:
//   "persistentStore"     key (U32 length, at most 1024, and UTF-8 bytes),
//                         op (U8: 0 get, 1 set, 2 remove), for set the value
//                         (the rest of the message)
//   "persistentStoreResp" op (echoed), for get found (U8) and the value
// A longer value throws ValueTooLarge out of the reader and nothing is
// answered, as for a key that is too long.
// No locking: each process uses its store from its main thread; two writers
// of one key rely on the atomic rename, the last one wins.
#pragma once

#include <memory>

#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/plat/DString.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/base/rdr/MemOutStream.h"

namespace os {

class PersistentStore {
 public:
  // Credentials and small state: a megabyte is plenty, and bounds what a
  // client of the helper can make the serving process hold.
  static constexpr int kMaxValueSize = 1 << 20;

  // "Value of %d bytes exceeds the maximum of %d" ("more than %d bytes" when
  // the size is not known yet).
  class ValueTooLarge : public plat::Exception {
   public:
    explicit ValueTooLarge(int64_t size);
  };

  virtual ~PersistentStore() = default;
  // `out` is emptied first (its old bytes wiped when it is marked so); true
  // with the value, false for a missing, unreadable, too large or refused
  // key.
  virtual bool get(const char* key, plat::MBuf<unsigned char>& out) = 0;
  // Replaces the value atomically; a value over kMaxValueSize throws
  // ValueTooLarge and the file layer's exceptions pass on.
  virtual void set(const char* key, const plat::MBuf<unsigned char>& value) = 0;
  // Null or empty: the whole store. Never reports failure.
  virtual void remove(const char* key) = 0;
};

class PersistentStoreFile : public PersistentStore {
 public:
  // A store over `directory`.
  explicit PersistentStoreFile(const char* directory);
  // The store of that name (null: the application's) in the user's
  // configuration directory (getPersistentStoreDir).
  static std::unique_ptr<PersistentStoreFile> forName(const char* name);
  // The application's store, made on first use and destroyed at exit.
  static PersistentStoreFile& getDefault();

  bool get(const char* key, plat::MBuf<unsigned char>& out) override;
  void set(const char* key, const plat::MBuf<unsigned char>& value) override;
  void remove(const char* key) override;

  const char* directory() const { return dir_.c_str(); }
  // Moves the store to another directory; the files stay where they are.
  void setDirectory(const char* directory) { dir_ = plat::String(directory); }
  // Not null or empty, not absolute, no ".." component, not a temporary name.
  static bool isValidKey(const char* key);

 private:
  // path_ = the key's file; false for a refused key.
  bool keyPath(const char* key);
  // The store directory and the key's directories, each 0700.
  void makeKeyDirs(const char* key);

  plat::String dir_;
  plat::DString path_;
};

class PersistentStoreBlockingHelper : public io::MsgIpc::Reader {
 public:
  // Reads "persistentStore" on `channel`, which it marks wiping; owns
  // neither.
  PersistentStoreBlockingHelper(io::MsgIpc* channel, PersistentStore* store);
  ~PersistentStoreBlockingHelper() override;

  // One request, one reply. A key longer than 1024 bytes throws
  // rdr::StringTooLongException, a value over kMaxValueSize ValueTooLarge,
  // and nothing is answered. False while a set's value is still arriving on
  // a non-blocking channel; the bytes collected so far are wiped when they go.
  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc* channel) override;

 private:
  PersistentStore* store_;
  bool started_ = false;
  plat::String key_;
  int op_ = 0;
  std::unique_ptr<rdr::MemOutStream> value_;
};

}  // namespace os
