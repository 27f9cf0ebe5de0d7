// Authentication failures that end a connection (reason 13). Each takes the
// translated text.
#pragma once

#include "kqcore/base/rfb/ConnClose.h"

namespace kqauth {

class AuthDenied : public rfb::ConnClose {
 public:
  explicit AuthDenied(const char* text) : ConnClose(text, "AuthDenied", kRefused) {}
};

class AuthFailure : public rfb::ConnClose {
 public:
  explicit AuthFailure(const char* text) : ConnClose(text, "AuthFailure", kRefused) {}
};

class AuthError : public rfb::ConnClose {
 public:
  explicit AuthError(const char* text) : ConnClose(text, "AuthError", kRefused) {}
};

class TooManySecFail : public rfb::ConnClose {
 public:
  explicit TooManySecFail(const char* text) : ConnClose(text, "TooManySecFail", kRefused) {}
};

}  // namespace kqauth
