// The session-recording settings and the "screenrecorder_" catalogue.
#pragma once

#include <string>

namespace plat {
class BoolParameter;
class IntParameter;
}  // namespace plat

namespace screenrecorder {

// `SessionRecordEnable` (alias `EnableScreenRecording`).
plat::BoolParameter& enableParam();
// `RecordNotifyDuration`, seconds, 0 to 255; 0: no started and stopped notices.
plat::IntParameter& notifyDurationParam();
// `RecordNotifyAlways`.
plat::BoolParameter& notifyAlwaysParam();
// `RecordQuery`.
plat::BoolParameter& queryParam();
// `_RecordQueryAgain`.
plat::BoolParameter& queryAgainParam();

void registerTranslations();

// The text with & < > " and ' written as character references.
std::string escapeHtml(const char* text);

}  // namespace screenrecorder
