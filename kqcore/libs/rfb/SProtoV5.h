// The protocol object of clients that answer with major version 5: every
// message from the first one is a run of V4 frames that begins with a u16
// type.
#pragma once

#include <memory>

#include "kqcore/base/rdr/InStreamV4.h"
#include "kqcore/libs/rfb/SProtoV5Up.h"

namespace rfb {

class SProtoV5 : public SProtoV5Up {
 public:
  explicit SProtoV5(SConnection* conn);
  void inStreamChanged() override;

 protected:
  // A later version with its own writer over the same framing.
  SProtoV5(SConnection* conn, std::unique_ptr<SMsgWriterV5> writer);
  bool startReadMsg() override;
  void endReadMsg() override;
  bool readIdle() override;

 private:
  rdr::InStreamV4 v4in;
};

class SProtoV5Factory : public SProtoFactory {
 public:
  SProto* create(SConnection* conn) override;
  // 5.0 while the version is still being chosen, else only when a suite
  // is configured for the transport.
  Version getVersion(SConnection* conn) override;
};

}  // namespace rfb
