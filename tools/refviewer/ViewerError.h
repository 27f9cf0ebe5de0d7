// Why the viewer gave up on a connection. The texts can be longer than a
// plat::Exception holds (a server's failure reason is a U32 string), so this
// keeps them whole.
#pragma once

#include <stdexcept>
#include <string>

namespace refviewer {

class ViewerError : public std::runtime_error {
 public:
  enum class Kind {
    // The server sent something the protocol does not allow.
    Protocol,
    // The server refused the connection before security (with its reason).
    Refused,
    // The security phase failed (SecurityResult not 0).
    AuthFailed,
    // The server sent a Close message.
    Closed,
    // The server asks for something this viewer does not do.
    Unsupported,
  };

  ViewerError(Kind kind, const std::string& message, const std::string& typeName = {},
              int closeFlags = 0);

  Kind kind() const noexcept { return kind_; }
  // The type name of a Close message (may be empty).
  const std::string& typeName() const noexcept { return typeName_; }
  // Flag 1 of a Close message in bit 0, flag 2 in bit 1.
  int closeFlags() const noexcept { return closeFlags_; }

  static const char* kindName(Kind kind) noexcept;

 private:
  Kind kind_;
  std::string typeName_;
  int closeFlags_;
};

// Throws a Protocol error with a printf-formatted text.
[[noreturn]] void protocolError(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace refviewer
