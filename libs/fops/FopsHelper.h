// The helper's side of the file operations, on its channel to the server.
//
// The "fops" bodies from the server join into one byte stream of requests
// (a body may hold several, and a request may span bodies), each a U32
// length and then: U32 request id, U8 operation, and U32-length strings:
//   1 list    folder
//   2 rename  folder, old name, new name
//   3 delete  folder, name
//   4 mkdir   folder, name
// Each answer is one "fops" message: U32 request id, U8 status (0 ok, 1
// failed), U32-length error text (empty when ok); a listing then has a U32
// count and per entry a U32-length name, U64 size, S64 modification time
// (seconds since the epoch) and U8 flags (1 folder, 2 link).
// The first request sends "fopsNotification" 1; a stream that cannot be
// followed any more (a request longer than kMaxRequest) gets an error
// answer and "fopsNotification" 0, and the helper ends.
#pragma once

#include <cstdint>
#include <string>

#include "kqcore/base/io/MsgIpc.h"
#include "libs/fops/FopsFileOps.h"

namespace fops {

class FopsHelper : private io::MsgIpc::Callback, private io::MsgIpc::Reader {
 public:
  static constexpr uint32_t kMaxRequest = 64 * 1024;
  enum Op : uint8_t { kList = 1, kRename = 2, kDelete = 3, kMkdir = 4 };

  // Takes the transport to the server.
  FopsHelper(io::Io* io, std::string home);
  ~FopsHelper() override;

  bool finished() const noexcept { return finished_; }
  io::MsgIpc& channel() noexcept { return channel_; }

 private:
  void ipcClosed(io::MsgIpc*) override { finished_ = true; }
  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc* ipc) override;

  // Handles every whole request in stream_.
  void handleRequests();
  void handleRequest(const std::string& request);
  void answer(uint32_t id, const std::string& error, const std::vector<FileEntry>* entries);
  void notify(bool started);

  io::MsgIpc channel_;
  FopsFileOps ops_;
  std::string stream_;
  bool started_ = false;
  bool finished_ = false;
};

}  // namespace fops
