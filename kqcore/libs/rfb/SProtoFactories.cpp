#include "kqcore/libs/rfb/SConnection.h"
#include "kqcore/libs/rfb/SProtoV3.h"
#include "kqcore/libs/rfb/SProtoV4.h"
#include "kqcore/libs/rfb/SProtoV5.h"
#include "kqcore/libs/rfb/SProtoV6.h"

namespace rfb {

void registerSProtoFactories(bool with6) {
  static SProtoV3Factory v3;
  static SProtoV4Factory v4;
  static SProtoV5Factory v5;
  registerSProtoFactory(3, &v3);
  registerSProtoFactory(4, &v4);
  registerSProtoFactory(5, &v5);
  // Without it the feature "Rfb6" decides; it is never taken away here.
  if (with6) registerSProtoFactory(6, &SProtoV6Factory::instance());
}

}  // namespace rfb
