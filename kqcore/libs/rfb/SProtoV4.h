// The protocol object of clients that answer with major version 4 (4.0,
// 4.1): after the query every message is a run of V4 frames that begins with
// a u16 type.
#pragma once

#include <memory>

#include "kqcore/base/rdr/InStreamV4.h"
#include "kqcore/libs/rfb/SProtoV4Down.h"

namespace rfb {

class SMsgWriterV4;

class SProtoV4 : public SProtoV4Down {
 public:
  explicit SProtoV4(SConnection* conn);
  ~SProtoV4() override;
  bool supportsSync() override;
  bool processInitMsg() override;
  bool processInitExtsMsg() override;
  bool processNormalMsg() override;
  bool setStateHandler(Handler h) override;
  SMsgWriter* getWriter() override;
  void inStreamChanged() override;
  void outStreamChanged() override;
  void writeCloseMsg(const ConnClose& reason) override;
  void createWriter() override;

 private:
  // Reads one framed message in the connection's current state.
  bool processFramed();
  bool startOfMessage();
  void endOfMessage();

  Handler msgHandler = nullptr;
  bool pendingEnd = false;
  rdr::InStreamV4 v4in;
  std::unique_ptr<SMsgWriterV4> writer;
};

class SProtoV4Factory : public SProtoFactory {
 public:
  // 4.2 and later are refused.
  SProto* create(SConnection* conn) override;
  Version getVersion(SConnection*) override { return Version(4, 1); }
};

}  // namespace rfb
