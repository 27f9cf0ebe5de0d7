/*
 * Matches an argument against a fixed set of words with strcmp, so case counts.
 */
#include "kqcore/libs/xagent/ModeWord.h"

#include <cstring>
#include <initializer_list>

namespace xagent {

bool isModeWord(const char* arg) {
  if (!arg) return false;
  for (const char* word : {"user", "service", "virtual"})
    if (!std::strcmp(arg, word)) return true;
  return false;
}

}  // namespace xagent
