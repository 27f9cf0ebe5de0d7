/*
 * Turns durations, byte sizes and byte rates into short localized texts. Each function picks a
 * unit by size, fetches the text for that unit from the catalogue and fills in the number; except
 * for larger byte sizes, the count also selects the singular or plural form.
 */
#include "kqcore/base/loc/QuantityFormat.h"

#include "kqcore/base/loc/FormatArgs.h"
#include "kqcore/base/loc/LocaleText.h"
#include "kqcore/base/loc/Localize.h"

namespace loc {

namespace {

// Initialising this constant registers the texts at start-up, before the lookups below need them.
[[maybe_unused]] const bool quantityFormatRegistered = (registerTranslations(), true);

plat::String pluralCount(const char* key, uint32_t count) {
  const char* text = Localize::instance().translatePlural(key, count, PLAT_SRC_PATH, __LINE__);
  return plat::String(formatWith(text, int(count)).c_str());
}

}  // namespace

// A larger unit is used only from two of it upwards: 7199 seconds gives 119 minutes, 7200 gives 2
// hours. Remainders are cut off.
plat::String formatPeriod(int seconds) {
  unsigned s = unsigned(seconds);
  if (seconds >= 172800) return pluralCount("loc_period_day", s / 86400);
  if (seconds >= 7200) return pluralCount("loc_period_hour", s / 3600);
  // Negative values end here too. The text is filled with the signed value, while the wrapped s
  // only selects the plural form.
  if (seconds < 120) {
    const char* text =
        Localize::instance().translatePlural("loc_period_second", s, PLAT_SRC_PATH, __LINE__);
    return plat::String(formatWith(text, seconds).c_str());
  }
  return pluralCount("loc_period_minute", s / 60);
}

plat::String formatByteSize(uint64_t bytes) {
  static const struct {
    uint64_t size;
    const char* key;
  } kUnits[] = {{1ull << 40, "loc_bytesize_tebi_decimal"},
                {1ull << 30, "loc_bytesize_gibi_decimal"},
                {1ull << 20, "loc_bytesize_mebi_decimal"},
                {1ull << 10, "loc_bytesize_kibi_decimal"}};
  for (const auto& unit : kUnits) {
    if (unit.size > bytes) continue;
    float value = float(bytes) / float(unit.size);
    // One decimal below ten, none from there on: 1536 bytes give 1.5, 10240 give 10.
    plat::String number = formatFloat(value < 10.0f ? 1 : 0, value);
    const char* text = Localize::instance().translate(unit.key, PLAT_SRC_PATH, __LINE__, true);
    return plat::String(formatWith(text, number.c_str()).c_str());
  }
  return pluralCount("loc_bytesize_unit", uint32_t(bytes));
}

// Shifts drop the remainder, so a rate of 1536 is shown as 1 in the kibi unit, unlike the byte
// sizes above.
plat::String formatByteRate(uint64_t rate) {
  if (rate >= (1ull << 30)) return pluralCount("loc_byterate_gibi", uint32_t(rate >> 30));
  if (rate >= (1ull << 20)) return pluralCount("loc_byterate_mebi", uint32_t(rate >> 20));
  if (rate < 1024) return pluralCount("loc_byterate_unit", uint32_t(rate));
  return pluralCount("loc_byterate_kibi", uint32_t(rate >> 10));
}

}  // namespace loc
