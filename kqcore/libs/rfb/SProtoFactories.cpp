#include "kqcore/libs/rfb/SConnection.h"
#include "kqcore/libs/rfb/SProtoV3.h"
#include "kqcore/libs/rfb/SProtoV4.h"

namespace rfb {

void registerSProtoFactories(bool /*with6*/) {
  static SProtoV3Factory v3;
  static SProtoV4Factory v4;
  registerSProtoFactory(3, &v3);
  registerSProtoFactory(4, &v4);
  // The 5.0 and 6.0 objects register their factories here as they arrive.
}

}  // namespace rfb
