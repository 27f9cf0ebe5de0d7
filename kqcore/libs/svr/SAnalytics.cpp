/*
 * Keeps the pointer to the installed hook without owning it; clearInstance has to come before a
 * replacement, and must run before the implementation is destroyed.
 */
#include "kqcore/libs/svr/SAnalytics.h"

#include "kqcore/base/plat/Assert.h"

namespace svr {

namespace {
SAnalytics* sAnlImpl = nullptr;
}  // namespace

void SAnalytics::setInstance(SAnalytics* impl) {
  PLAT_ASSERT(!sAnlImpl);
  sAnlImpl = impl;
}

void SAnalytics::clearInstance() {
  sAnlImpl = nullptr;
}

SAnalytics& SAnalytics::instance() {
  static SAnalytics none;
  return sAnlImpl ? *sAnlImpl : none;
}

}  // namespace svr
