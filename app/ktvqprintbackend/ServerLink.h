// The backend's one message to the server: the path of a job description,
// sent on the printer's backend socket as a U32 big-endian length and the
// bytes.
#pragma once

#include <sys/types.h>

#include <string>

namespace backend {

class ServerLink {
 public:
  // Connects to the printer's socket; the listener must be the uid's
  // (peer credentials), else plat::Exception.
  ServerLink(uid_t uid, const char* printerId);
  ~ServerLink();
  ServerLink(const ServerLink&) = delete;
  ServerLink& operator=(const ServerLink&) = delete;

  // Throws when the path could not be sent whole.
  void send(const std::string& path);
  // Returns when the server has closed the connection (or it failed), or
  // on a signal after which `cancelled` is true.
  void waitForClose(bool (*cancelled)());

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace backend
