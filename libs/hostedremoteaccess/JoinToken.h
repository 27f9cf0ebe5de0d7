// The join token that `-joincloud` sends to the directory, from its
// command-line argument: the path of a file holding the token (alone, or as
// {"token": ..., "expires": ...}), else the token itself. A file's token
// must be well formed and unexpired; a token typed on the command line is
// left for the directory to judge.
//
//   hostedremoteaccess::JoinToken t(arg);    // throws for a bad token file
//   send(t.token());
//   plat::String team = JoinToken::teamId(t.token());  // null when unreadable
#pragma once

#include "kqcore/base/plat/String.h"

namespace hostedremoteaccess {

class JoinToken {
 public:
  // Throws plat::Exception with the localised
  // "hostedremoteaccess_joincloud_tokeninvalid" for an expired or malformed
  // token file; the file layer's errors pass on unchanged.
  explicit JoinToken(const char* arg);

  const plat::String& token() const noexcept { return token_; }

  // The cloud team named by the token's "sub" claim, or null. The signature
  // is not checked: the directory does that.
  static plat::String teamId(const char* token);

 private:
  plat::String token_;
};

}  // namespace hostedremoteaccess
