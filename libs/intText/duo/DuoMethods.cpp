/*
 * Turns the service's "devices" list into the choices shown to a viewer. duoMethodsFor checks the
 * devices, walks them in the order the choice rule asks for, keeps what canDo confirms and lets
 * addOption append the factor, device id and text to lists that share one index.
 */
#include "libs/intText/duo/DuoMethods.h"

#include <cstring>

#include "kqcore/base/loc/FormatArgs.h"
#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/plat/DString.h"
#include "kqcore/base/plat/JsonValue.h"
#include "libs/intText/duo/DuoApi.h"
#include "libs/intText/duo/DuoMessages.h"

namespace intText {

namespace {

[[maybe_unused]] const int duoMethodsRegistered = (registerDuoMessages(), 0);

const char* const kFactorNames[] = {"push", "sms", "phone", "passcode"};

// A missing list means no capability, and entries that are not strings are skipped. The factor
// indexes kFactorNames, so it must be 0 to 3.
bool canDo(const plat::JsonObject& device, uint32_t factor) {
  const plat::JsonArray* caps = device.getOptionalArray("capabilities");
  if (!caps) return false;
  for (const plat::SharedPtr<plat::JsonValue>& c : caps->elements()) {
    auto* s = dynamic_cast<const plat::JsonString*>(c.get());
    if (s && std::strcmp(s->c_str(), kFactorNames[factor]) == 0) return true;
  }
  return false;
}

// The first non-empty of display name, name and number, else the id.
const char* displayText(const plat::JsonObject& device) {
  for (const char* member : {"display_name", "name", "number", "device"}) {
    const char* t = duoOptionalText(device, member);
    if (t && *t) return t;
  }
  return "";
}

// Appends to all three lists together, so index i means the same option in each. kKeys ends at
// phone, so the passcode factor must not come here.
void addOption(DuoMethods& out, plat::DString& nextCode, const plat::JsonObject& device,
               uint32_t factor) {
  static const char* const kKeys[] = {"intText_duo_desc_push", "intText_duo_desc_sms",
                                      "intText_duo_desc_phone"};
  const char* shown = displayText(device);
  out.factors.push_back(factor);
  out.devices.emplace_back(duoOptionalText(device, "device"));
  out.texts.emplace_back(loc::formatWith(LOC_TRANSLATE_RAW(kKeys[factor]), shown).c_str());
  const char* code = factor == kDuoSms ? duoOptionalText(device, "sms_nextcode") : nullptr;
  if (code && *code) {
    // The blank goes between sentences only: two codes give "first. second.", one gives no stray
    // blank.
    if (nextCode.length()) nextCode.append(" ");
    nextCode.append(
        loc::formatWith(LOC_TRANSLATE_RAW("intText_duo_next_sms_code"), shown, code).c_str());
  }
}

}  // namespace

const char* duoFactorName(uint32_t factor) {
  return factor <= kDuoPasscode ? kFactorNames[factor] : "";
}

DuoMethods duoMethodsFor(const plat::JsonArray* devices, int deviceChoice, size_t limit) {
  DuoMethods out;
  plat::DString nextCode;
  auto offer = [&](const plat::JsonObject& d, uint32_t f) {
    if (out.factors.size() < limit)
      addOption(out, nextCode, d, f);
    else
      out.leftOut++;
  };
  if (devices) {
    std::vector<plat::JsonObject*> list;
    // Every entry is converted before anything is offered, so one bad entry fails the whole call.
    for (const plat::SharedPtr<plat::JsonValue>& d : devices->elements())
      list.push_back(&d->asObject());
    if (deviceChoice == kDuoAllDevices) {
      for (plat::JsonObject* d : list)
        for (uint32_t f : {kDuoPush, kDuoSms, kDuoPhone})
          if (canDo(*d, f)) offer(*d, f);
    } else {
      // With A able to do push and sms, and B push and phone, this gives push A, sms A, phone B;
      // the branch above gives push A, sms A, push B, phone B.
      for (uint32_t f : {kDuoPush, kDuoSms, kDuoPhone})
        for (plat::JsonObject* d : list)
          if (canDo(*d, f)) {
            offer(*d, f);
            break;
          }
    }
  }
  out.nextCode = plat::String(nextCode.c_str());
  return out;
}

}  // namespace intText
