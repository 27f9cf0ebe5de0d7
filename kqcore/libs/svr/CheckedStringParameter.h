// A string parameter whose texts pass a check before they are stored, so
// that a setting naming something unknown is refused where it is set (the
// command line, a file) rather than silently offering less.
#pragma once

#include <string>
#include <vector>

#include "kqcore/base/plat/TypedParameters.h"

namespace svr {

class CheckedStringParameter : public plat::StringParameter {
 public:
  // Throws plat::Exception, naming the setting, for a text it refuses.
  using Check = void (*)(const char* setting, const char* text);

  CheckedStringParameter(const char* name, plat::LocDesc desc, const char* def, bool advanced,
                         Check check);
  CheckedStringParameter(const char* name, const char* desc, const char* def, bool advanced,
                         Check check);

  bool setParam(const char* text, int priority) override;
  using plat::StringParameter::setParam;

 private:
  Check check_;
};

// The items of a setting cut at every `sep`, untrimmed, empty items kept.
std::vector<std::string> splitSettingText(const char* text, char sep);

}  // namespace svr
