// Builds the outgoing file-transfer messages of one connection. A write
// never blocks: each first asks writeSpace whether the connection can take
// the message now, and otherwise writes nothing and answers 0 or false, so
// that the caller tries again on its next writing pass.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <vector>

#include "libs/ft/FileId.h"

namespace plat {
class BoolParameter;
}
namespace rdr {
class InStream;
class OutStream;
}  // namespace rdr
namespace rfb {
class Connection;
class MsgWriter;
}  // namespace rfb

namespace ft {

class FileMetadata;
class MsgWriterCallback;

class MsgWriter {
 public:
  // The entries a listing still has to send.
  class ShareEnum {
   public:
    virtual ~ShareEnum() = default;
    // Null when exhausted.
    virtual FileMetadata* current() = 0;
    virtual void advance() = 0;
  };

  // Most a message may take, whatever room the connection has.
  static constexpr int kMaxAllowance = 16384;
  // Least room worth a data message.
  static constexpr int kFileDataNeed = 114;

  MsgWriter(rfb::Connection* conn, MsgWriterCallback* callback);
  ~MsgWriter();
  MsgWriter(const MsgWriter&) = delete;
  MsgWriter& operator=(const MsgWriter&) = delete;

  // A fresh deflate stream, for a peer that starts over.
  void reset();

  // 13 written, 0 not now, 1 when the connection may not share.
  int writeShareCtrl(uint32_t share, bool withdraw, uint32_t flags);
  // Entries written; those that did not fit stay in `entries`.
  int writeShareData(uint32_t share, ShareEnum& entries);
  int writeShareDataEOF(uint32_t share);
  int writeReqShare(uint32_t share, const char* relName, uint32_t depth);
  int writeReqFile(const char* relName, const FileId& id, uint64_t window, uint64_t start,
                   uint64_t end, uint8_t flags);
  int writeUpdateByteLimit(const FileId& id, uint64_t limit);
  // Source bytes consumed (at most maxLen), 0 when nothing was written.
  int writeFileData(const FileId& id, rdr::InStream& source, uint16_t maxLen, bool compress);
  bool writeFileEOF(const FileId& id);
  bool writeFileError(const FileId& id, const char* message);
  bool writeAbortFile(const FileId& id);
  int writeReleaseShare(uint32_t share);

  // The bytes a message may take now, 0 when one of `need` bytes must wait.
  int writeSpace(int need);

  static plat::BoolParameter& compressParam();

 private:
  // The connection's writer, or null after logging "<op>: no writer for
  // connection".
  rfb::MsgWriter* writerFor(const char* op);
  // Starts a message of `type` for the extension's name.
  rdr::OutStream* start(rfb::MsgWriter* w, uint32_t type);
  void startDeflate();
  void endDeflate();

  rfb::Connection* conn;
  MsgWriterCallback* callback;
  z_stream zs{};
  std::vector<uint8_t> deflated;
};

// True when deflating a sample of the data saves a tenth.
bool isCompressible(const uint8_t* data, int size);

}  // namespace ft
