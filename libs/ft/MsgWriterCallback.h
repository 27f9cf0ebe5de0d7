// What the writer needs of the extension that carries its messages: the
// name its ExtensionMsg goes under and whether the connection may share.
#pragma once

namespace rfb {
class Connection;
}

namespace ft {

class MsgWriterCallback {
 public:
  virtual const char* getName() = 0;
  virtual bool isAllowed(rfb::Connection* conn) = 0;

 protected:
  ~MsgWriterCallback() = default;
};

}  // namespace ft
