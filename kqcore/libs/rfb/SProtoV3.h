// The protocol object of clients that answer with major version 3 (3.3,
// 3.7, 3.8): one-byte message types on the plain stream.
#pragma once

#include <memory>

#include "kqcore/libs/rfb/SProtoV4Down.h"

namespace rfb {

class SMsgWriterV3;

class SProtoV3 : public SProtoV4Down {
 public:
  explicit SProtoV3(SConnection* conn);
  ~SProtoV3() override;
  bool processInitMsg() override;
  bool processInitExtsMsg() override;
  bool processNormalMsg() override;
  bool setStateHandler(Handler h) override;
  SMsgWriter* getWriter() override;
  void inStreamChanged() override;
  void outStreamChanged() override;
  void createWriter() override;

 private:
  bool runMessage();
  Handler msgHandler = nullptr;
  std::unique_ptr<SMsgWriterV3> writer;
};

class SProtoV3Factory : public SProtoFactory {
 public:
  SProto* create(SConnection* conn) override;
  Version getVersion(SConnection*) override { return Version(3, 8); }
};

}  // namespace rfb
