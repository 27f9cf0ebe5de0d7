// The relay of one viewer connection: viewer payloads of "SFops" go to the
// helper as "fops" messages, each helper "fops" body goes back as one
// "CFops" message, and the helper's "fopsNotification" goes on to the user
// interface with the viewer's user name.
#pragma once

#include <string>

#include "kqcore/base/io/MsgIpc.h"

namespace rdr {
class OutStream;
}
namespace rfb {
class Connection;
}

namespace fops {

class SFopsProxy : public io::MsgIpc::Reader {
 public:
  // A helper body is gathered whole before it goes to the viewer.
  static constexpr size_t kMaxReply = 64 << 20;

  // `ui` may be null (no user interface).
  SFopsProxy(io::MsgIpc* channel, rfb::Connection* conn, io::MsgIpc* ui);
  ~SFopsProxy() override;

  // Streams one viewer payload into a "fops" message as far as the channel
  // has room. True once the whole payload is sent.
  bool forwardToHelper(rdr::InStream& in);
  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc* channel) override;

  // Tell the viewer "FopsFailed" / "ClientClose"; write errors are logged only.
  void sendFailed();
  static void sendNotice(rfb::Connection* conn, const char* notice);
  // One whole "fops" message to the helper.
  void writeFopsMsg(const void* data, size_t length);
  // A "fops" message left open by a payload cut short is dropped.
  void resetStream();

 private:
  void forwardNotification(rdr::InStream& in);

  rfb::Connection* conn_;
  io::MsgIpc* ui_;
  std::string reply_;
  rdr::OutStream* out_ = nullptr;
  bool startNew_ = true;
};

}  // namespace fops
