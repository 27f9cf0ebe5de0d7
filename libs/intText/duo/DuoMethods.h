// The second-factor methods offered to a viewer for a user's devices, by the
// rule of `DuoDeviceChoice`, with their texts in the current language.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kqcore/base/plat/String.h"

namespace plat {
class JsonArray;
}

namespace intText {

// Factor numbers, in the order of their API names.
enum DuoFactor : uint32_t { kDuoPush = 0, kDuoSms = 1, kDuoPhone = 2, kDuoPasscode = 3 };
// "push", "sms", "phone" or "passcode".
const char* duoFactorName(uint32_t factor);

struct DuoMethods {
  // Parallel lists, in offer order; the passcode option is not among them.
  std::vector<uint32_t> factors;
  std::vector<plat::String> devices;
  std::vector<plat::String> texts;
  // The next-code sentences of the devices chosen for text messages, or
  // empty.
  plat::String nextCode;
  // The methods past the limit, not offered.
  size_t leftOut = 0;
};

// The methods for a "devices" list (null for none), at most `limit` of them.
// Best device: per factor (push, sms, phone) the first device able to do it.
// All devices: every device's own push, sms and phone, device after device.
// A device that is not an object throws the JSON type error.
DuoMethods duoMethodsFor(const plat::JsonArray* devices, int deviceChoice, size_t limit = SIZE_MAX);

}  // namespace intText
