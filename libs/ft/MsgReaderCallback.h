// What the reader hands each incoming file-transfer message to: the
// file-transfer extension of the connection. Every call names the
// connection first.
#pragma once

#include <cstdint>

#include "kqcore/base/plat/SharedPtr.h"
#include "libs/ft/FileId.h"

namespace rfb {
class Connection;
}

namespace ft {

class FileMetadata;

class MsgReaderCallback {
 public:
  virtual void processShareCtrl(rfb::Connection* conn, uint32_t share, uint8_t code,
                                uint32_t flags) = 0;
  virtual void processReqShare(rfb::Connection* conn, uint32_t share, const char* relName,
                               uint32_t depth) = 0;
  // A listing message whose count is zero arrives here, not as an empty processShareData.
  virtual void processShareEof(rfb::Connection* conn, uint32_t share) = 0;
  // Called once per entry, so a message carrying two entries makes two calls.
  virtual void processShareData(rfb::Connection* conn, uint32_t share,
                                const plat::SharedPtr<FileMetadata>& entry) = 0;
  // Fields the peer left off the end arrive as defaults: start 0, end 18446744073709551615 (the
  // largest u64) and flags 0.
  virtual void processReqFile(rfb::Connection* conn, const char* relName, const FileId& id,
                              uint64_t window, uint64_t start, uint64_t end, uint8_t flags) = 0;
  virtual void processUpdateByteLimit(rfb::Connection* conn, const FileId& id, uint64_t limit) = 0;
  // `data` stays valid only during the call.
  virtual void processFileData(rfb::Connection* conn, const FileId& id, const uint8_t* data,
                               int length) = 0;
  // A file-data message of length zero arrives here instead of in processFileData.
  virtual void processFileEof(rfb::Connection* conn, const FileId& id) = 0;
  virtual void processFileError(rfb::Connection* conn, const FileId& id, const char* message) = 0;
  virtual void processAbortFile(rfb::Connection* conn, const FileId& id) = 0;
  virtual void processReleaseShare(rfb::Connection* conn, uint32_t share) = 0;

 protected:
  // Protected and not virtual, so code that holds only this interface cannot delete the handler;
  // its lifetime stays with whoever made the concrete object.
  ~MsgReaderCallback() = default;
};

}  // namespace ft
