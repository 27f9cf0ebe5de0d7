// Messages that go out on a channel later, from the thread's event loop:
// the root coprocess answers a failed password check late while it answers
// other requests. The bodies are wiped when they go.
#pragma once

#include <list>
#include <memory>
#include <vector>

#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/plat/String.h"

namespace sysauth {

class HeldMessages {
 public:
  struct Message {
    Message(const char* name, const uint8_t* data, int length);
    plat::String name;
    plat::MBuf<unsigned char> body;
  };

  HeldMessages();
  ~HeldMessages();
  HeldMessages(const HeldMessages&) = delete;
  HeldMessages& operator=(const HeldMessages&) = delete;

  // Sends `messages`, in their order, on `channel` (which must outlive
  // this) in `ms` milliseconds.
  void hold(io::MsgIpc* channel, std::vector<Message> messages, int ms);
  // Sends them now, in their order.
  static void send(io::MsgIpc* channel, const std::vector<Message>& messages);
  size_t size() const noexcept { return held_.size(); }

 private:
  class Held;
  std::list<std::unique_ptr<Held>> held_;
};

}  // namespace sysauth
