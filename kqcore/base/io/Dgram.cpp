#include "kqcore/base/io/Dgram.h"

#include "kqcore/base/plat/Assert.h"

namespace io {

void Dgram::raiseMaxRecvSize(int) {
  PLAT_ASSERT_MSG(false, "unimplemented");
}

void Dgram::setAttachment(void*) {
  PLAT_ASSERT_MSG(false, "unimplemented");
}

}  // namespace io
