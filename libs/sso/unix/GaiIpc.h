// The acceptor contexts of the root coprocess: each operation is a "gss"
// request on the channel, answered by "gssResult", which the caller waits
// for (the channel's time-out bounds the wait). GssRequestServer is the
// coprocess's side, over the in-process back-end.
#pragma once

#include <cstdint>

#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/plat/String.h"
#include "libs/sso/unix/GssAcceptorImpl.h"

namespace sso {

// Operation numbers of "gss" and "gssResult".
enum GssOp : uint8_t {
  kGssFailed = 0,
  kGssCreate = 1,
  kGssDestroy = 2,
  kGssAccept = 3,
  kGssSave = 4,
};

// The accept result on the channel.
void writeAcceptResult(rdr::OutStream& out, const AcceptResult& r);
void readAcceptResult(rdr::InStream& in, AcceptResult& r);

class GaiIpc : public GssAcceptorImpl, private io::MsgIpc::Reader {
 public:
  // The one over the root channel, or null when there is none.
  static GaiIpc* instance();

  explicit GaiIpc(io::MsgIpc* channel);
  ~GaiIpc() override;

  uint32_t createContext() override;
  void destroyContext(uint32_t id) override;
  void acceptToken(uint32_t id, uint32_t length, const uint8_t* token,
                   AcceptResult& result) override;
  plat::String saveDelegCreds(uint32_t id) override;

 private:
  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc* ipc) override;
  rdr::OutStream& startRequest(GssOp op);
  // Sends the request and waits for its reply; the coprocess's failure is
  // thrown with its text and type.
  void finishRequest();

  io::MsgIpc* channel_;
  uint32_t createdId_ = 0;
  AcceptResult* result_ = nullptr;
  GssOp expected_ = kGssFailed;
  bool answered_ = false;
  // Requests whose wait failed: their replies, if they still come, are
  // dropped in order.
  int stale_ = 0;
  plat::String cacheName_;
  plat::String failText_, failType_;
  bool failed_ = false;
};

// The coprocess's answers to "gss", on a back-end of its own.
class GssRequestServer : private io::MsgIpc::Reader {
 public:
  GssRequestServer(io::MsgIpc* channel, GssAcceptorImpl* impl);
  ~GssRequestServer() override;
  GssRequestServer(const GssRequestServer&) = delete;
  GssRequestServer& operator=(const GssRequestServer&) = delete;

 private:
  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc* ipc) override;

  io::MsgIpc* channel_;
  GssAcceptorImpl* impl_;
};

}  // namespace sso
