/*
 * Tells of a helper's failure once per outage. off_ is the latch: failed() sets it and reports,
 * further failures return false at once, and started() clears it and removes the event. The
 * event's id is built from the program's name, so both methods address the same node without
 * storing anything more.
 */
#include "libs/score/MissingHelper.h"

#include "kqcore/base/loc/FormatArgs.h"
#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/plat/LogSrc.h"
#include "libs/score/ScoreTranslations.h"
#include "libs/score/StatusEvent.h"

namespace score {

namespace {

plat::LogSrc helperLog("HelperProgram");

}  // namespace

MissingHelper::MissingHelper(StatusDb* events, const char* program, const char* feature,
                             const char* featureKey)
    : owner_(events ? std::make_unique<StatusDb::Owner>(events) : nullptr),
      program_(program),
      feature_(feature),
      featureKey_(featureKey),
      id_(plat::String::format("HelperMissing-%s", program)) {
  registerTranslations();
}

MissingHelper::~MissingHelper() = default;

bool MissingHelper::failed(const char* why) {
  if (off_) return false;
  // Set before anything is reported, so a publication that throws still counts as told and is not
  // tried again at the next failure.
  off_ = true;
  helperLog.error("%s cannot be started; %s turned off: %s", program_.c_str(), feature_.c_str(),
                  why ? why : "");
  if (!owner_) return true;
  const char* feature = LOC_TRANSLATE(featureKey_.c_str());
  plat::DString title = loc::formatWith(LOC_TRANSLATE_RAW("score_helper_missing_title"), feature);
  // The order of the arguments is fixed by the texts: %1$S is the program and %2$S the feature in
  // all the languages.
  plat::DString desc =
      loc::formatWith(LOC_TRANSLATE_RAW("score_helper_missing_desc"), program_.c_str(), feature);
  plat::DString solution =
      loc::formatWith(LOC_TRANSLATE_RAW("score_helper_missing_sol"), program_.c_str());
  // An event that cannot be published costs only a second log line; the caller still gets true,
  // because the feature has been turned off.
  try {
    makeStatusEvent(*owner_, StatusEvent(id_.c_str(), StatusEvent::kWarning, title.c_str(),
                                         desc.c_str(), solution.c_str()));
  } catch (plat::Exception& e) {
    helperLog.error("%s: %s", id_.c_str(), e.str());
  }
  return true;
}

void MissingHelper::started() {
  if (!off_) return;
  off_ = false;
  if (owner_) owner_->removeNode(id_.c_str());
}

}  // namespace score
