// Parameter files: into a plain map and into a group of typed parameters.
#include "fuzz/FuzzInput.h"
#include "kqcore/base/kqutil/FileConfig.h"
#include "kqcore/base/plat/Configuration.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/base/rdr/MemInStream.h"

// Parses the same bytes twice, each time through a fresh stream and under its own refusal wrapper,
// so input that the plain map refuses is still tried on the typed group.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::refusalIsFine([&] {
    rdr::MemInStream in(data, int(size));
    plat::ParamValueMap map;
    kqutil::FileConfig::readStream(in, map, nullptr);
  });
  fuzz::refusalIsFine([&] {
    // Built once and kept between calls, so values set by one input are still there for the next.
    // The group comes first because each parameter takes its address.
    static plat::Configuration group("fuzz");
    static plat::IntParameter port("Port", "", 5900, false, &group, 0, 65535);
    static plat::BoolParameter flag("Flag", "", false, false, &group);
    static plat::StringParameter name("Name", "", "", false, &group);
    // The parameter gets no count, so the null entry ends the list.
    static const char* const kModes[] = {"off", "on", "auto", nullptr};
    static plat::EnumParameter mode("Mode", "", "auto", kModes, false, &group);
    static plat::BinaryParameter blob("Blob", "", 0, nullptr, false, &group);
    rdr::MemInStream in(data, int(size));
    kqutil::FileConfig::readStreamToGroup(in, group, 20);
  });
  return 0;
}
