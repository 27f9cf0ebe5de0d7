// One service of PAM conversations for the Unix interactive verifier: it
// runs them outside the server (a helper process or the root coprocess)
// and hands back each next prompt or the verdict.
#pragma once

#include <cstdint>

#include "kqcore/base/plat/String.h"
#include "libs/intText/UiElement.h"

namespace intText {

class InteractiveTextCheck {
 public:
  // Results of begin and continueWith. A begin result of 0 or more is the
  // conversation's handle; CLOSE and GENERAL_FAILURE are never returned
  // (an rfb::ConnClose or a plat::Exception is thrown instead).
  static constexpr int32_t CONTINUE = 0;
  static constexpr int32_t SUCCESS = -1;
  static constexpr int32_t FAILURE = -2;
  static constexpr int32_t CLOSE = -3;
  static constexpr int32_t GENERAL_FAILURE = -4;

  // Starts a conversation for `user`. A prompt result fills `elements` and
  // `condition`; SUCCESS replaces `user` by the account PAM settled on.
  virtual int32_t begin(plat::String& user, ElementList& elements, plat::String& condition) = 0;
  // The viewer's answers to the last prompt of the conversation `handle`.
  virtual int32_t continueWith(int32_t handle, const ResponseMap& answers, plat::String& user,
                               ElementList& elements, plat::String& condition) = 0;
  // Ends the conversation; nothing is returned.
  virtual void end(int32_t handle) = 0;
  virtual ~InteractiveTextCheck() = default;

  // What the next conversations use.
  void setServiceName(const char* name) { serviceName_ = plat::String(name ? name : ""); }
  void setAccountCheck(bool on) noexcept { accountCheck_ = on; }
  const char* serviceName() const noexcept { return serviceName_.c_str(); }
  bool accountCheck() const noexcept { return accountCheck_; }

 protected:
  plat::String serviceName_;
  bool accountCheck_ = true;
};

}  // namespace intText
