// Test helper: the process message catalogue ready and set to English, as
// the start-up of a program leaves it.
#pragma once

#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/plat/TypedParameters.h"

namespace os {

inline void useEnglishTexts() {
  static const bool initialised = [] {
    loc::Localize::instance().init({});
    return true;
  }();
  (void)initialised;
  loc::Localize::localeParam().setParam("en", 10);
}

}  // namespace os
