// ISO-8601 times (a formatted time must parse back to one that formats the
// same),
// build dates and dates from broken-down fields.
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "fuzz/FuzzInput.h"
#include "kqcore/base/plat/DString.h"
#include "kqcore/base/plat/Date.h"

// Uses one input in two ways: as text for the ISO-8601 and build-date parsers and, when it holds
// six ints, as raw fields for the two converters. Only the ISO round trip checks its result.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text = fuzz::text(data, size);
  plat::Time t;
  if (plat::parseIso8601NoThrow(t, text.c_str())) {
    plat::DString out;
    if (plat::formatIso8601Utc(out, t, true)) {
      plat::Time back;
      plat::DString again;
      // The texts are compared, not the times, so whatever the first formatting drops from `t`
      // doesn't count as a mismatch.
      if (!plat::parseIso8601NoThrow(back, out.c_str()) ||
          !plat::formatIso8601Utc(again, back, true) ||
          std::strcmp(again.c_str(), out.c_str()) != 0) {
        abort();
      }
    }
  }
  fuzz::refusalIsFine([&] { plat::parseIso8601(text.c_str()); });
  int year, month, day;
  plat::parseBuildDate(year, month, day, text.c_str());
  if (size >= 24) {
    int f[6];
    std::memcpy(f, data, sizeof(f));
    plat::Time made;
    plat::makeTimeNoThrow(made, f[0], f[1], f[2], f[3], f[4], f[5]);
    struct tm tm;
    // Fields not set below, such as tm_isdst, would otherwise be indeterminate.
    std::memset(&tm, 0, sizeof(tm));
    tm.tm_year = f[0];
    tm.tm_mon = f[1];
    tm.tm_mday = f[2];
    tm.tm_hour = f[3];
    tm.tm_min = f[4];
    tm.tm_sec = f[5];
    plat::tmToSeconds(tm);
  }
  return 0;
}
