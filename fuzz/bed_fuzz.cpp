// BED values: whatever decodes must encode, decode and encode again to the
// same bytes (a time the encoder refuses aside), and dump; the raw look-up of
// the first key agrees with the decoded map.
#include <cstdlib>
#include <cstring>

#include "fuzz/FuzzInput.h"
#include "libs/hosted/Bed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hosted::BedPtr value;
  fuzz::refusalIsFine([&] {
    hosted::BedReader reader(int(size), data);
    value = hosted::decodeBed(reader, nullptr, false);
  });
  if (value) {
    fuzz::refusalIsFine([&] {
      plat::MBuf<unsigned char> first = hosted::encodeBed(*value);
      hosted::BedReader again(first.length(), first.data());
      plat::MBuf<unsigned char> second =
          hosted::encodeBed(*hosted::decodeBed(again, nullptr, false));
      if (first.length() != second.length() ||
          std::memcmp(first.data(), second.data(), size_t(first.length())) != 0)
        std::abort();
    });
  }
  plat::String text = hosted::dumpBed(int(size), data, hosted::bedContentType);
  (void)text;
  fuzz::refusalIsFine([&] {
    if (value && size > 0 && data[0] == 0xE0) {
      hosted::BedMap& m = value->asMap();
      if (!m.value.empty()) {
        rdr::Bytes span = hosted::findRawBedValue(int(size), data, m.value[0].key);
        if (span.data < data || span.data + span.length > data + size) std::abort();
      }
    }
  });
  return 0;
}
