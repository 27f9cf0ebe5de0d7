#include "libs/ft/FtText.h"

#include "kqcore/base/loc/FormatArgs.h"
#include "kqcore/base/loc/Localize.h"

namespace ft {

const char* ftText(const char* key, const char* english) {
  const char* text = loc::Localize::instance().translateIfPresent(key);
  return text ? text : english;
}

plat::String ftTextPlural(const char* key, unsigned count, const char* englishSing,
                          const char* englishMany) {
  plat::String sing = plat::String::format("%s_sing", key);
  const char* text;
  // Asked only when a catalogue has the key, so that a missing one is no
  // error.
  if (loc::Localize::instance().translateIfPresent(sing.c_str()))
    text = LOC_TRANSLATE_PLURAL(key, count);
  else
    text = count == 1 ? englishSing : englishMany;
  return plat::String(loc::formatWith(text, count).c_str());
}

}  // namespace ft
