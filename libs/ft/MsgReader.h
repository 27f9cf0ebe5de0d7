// Parses the incoming file-transfer messages of one connection, each the
// payload of an ExtensionMsg, and hands them to the extension. Listings and
// file data are handled while they are still arriving.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <vector>

#include "kqcore/base/rdr/StateMachine.h"
#include "libs/ft/FileId.h"

namespace rdr {
class InStream;
}
namespace rfb {
class Connection;
}

namespace ft {

class MsgReaderCallback;

class MsgReader {
 public:
  MsgReader(rfb::Connection* conn, MsgReaderCallback* callback);
  ~MsgReader();
  MsgReader(const MsgReader&) = delete;
  MsgReader& operator=(const MsgReader&) = delete;

  // True once the message is handled; false: call again with the same
  // stream when more of it has arrived.
  bool processMsg(rdr::InStream& is);
  // A fresh inflate stream, for a peer that starts over.
  void reset();

 private:
  bool readType();
  bool readShareCtrl();
  bool readReqShare();
  bool readShareData();
  bool readReqFile();
  bool readUpdateByteLimit();
  bool readFileData();
  bool readFileError();
  bool readAbortFile();
  bool readReleaseShare();
  bool readFileDataCompressed();
  bool finish();
  // The id and length before a data message's bytes; true when read now.
  bool readDataHeader();
  // Takes the message's data bytes as they arrive; false while some are
  // still missing.
  template <typename Fn>
  bool takeData(Fn&& fn);
  void inflatePending();
  void startInflate();
  void endInflate();

  rfb::Connection* conn;
  MsgReaderCallback* callback;
  rdr::InStream* is = nullptr;
  rdr::StateMachine<MsgReader> machine;

  // Progress inside the current message.
  int msgStart = 0;
  bool headerRead = false;
  uint32_t share = 0;
  uint32_t numFiles = 0;
  uint32_t filesRead = 0;
  FileId id;
  int dataLenPending = 0;

  z_stream zs{};
  std::vector<uint8_t> compressed;
};

}  // namespace ft
