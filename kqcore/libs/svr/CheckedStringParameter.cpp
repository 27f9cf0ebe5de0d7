/*
 * Puts a check in front of storing a setting's text, and cuts list settings into items.
 */
#include "kqcore/libs/svr/CheckedStringParameter.h"

namespace svr {

CheckedStringParameter::CheckedStringParameter(const char* name, plat::LocDesc desc,
                                               const char* def, bool advanced, Check check)
    : plat::StringParameter(name, desc, def, advanced), check_(check) {}

CheckedStringParameter::CheckedStringParameter(const char* name, const char* desc, const char* def,
                                               bool advanced, Check check)
    : plat::StringParameter(name, desc, def, advanced), check_(check) {}

bool CheckedStringParameter::setParam(const char* text, int priority) {
  // A throw here leaves the stored value as it was. Null text skips the check, and so does the
  // default given to the constructor.
  if (text && check_) check_(getName(), text);
  return plat::StringParameter::setParam(text, priority);
}

std::vector<std::string> splitSettingText(const char* text, char sep) {
  std::vector<std::string> out;
  if (!text) return out;
  std::string item;
  for (const char* c = text; *c; ++c) {
    if (*c == sep) {
      out.push_back(std::move(item));
      item.clear();
    } else {
      item.push_back(*c);
    }
  }
  // The last item has no separator after it: "a," gives "a" and "", and an empty text gives one
  // empty item, while null gives none.
  out.push_back(std::move(item));
  return out;
}

}  // namespace svr
