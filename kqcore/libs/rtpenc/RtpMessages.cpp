#include "kqcore/libs/rtpenc/RtpMessages.h"

#include <atomic>

#include "kqcore/base/loc/Localize.h"

namespace rtp {

namespace {

// Keys in ascending byte order.
constexpr loc::CatalogueText kTexts[] = {
    {"rtp_remote_capture_for", "Entfernte Aufnahme für %S", "Remote capture for %S",
     "Captura remota para %S", "Capture à distance pour %S", "Captura remota para %S"},
    {"rtp_remote_playback_from", "Entferntes Audio von %S", "Remote audio from %S",
     "Audio remoto de %S", "Audio distant de %S", "Áudio remoto de %S"},
};

std::atomic<unsigned> calls{0};

// Registered at start-up, before any packetizer thread asks for a text.
[[maybe_unused]] const int registered = (registerRtpMessages(), 0);

}  // namespace

void registerRtpMessages() {
  if (calls.fetch_add(1) == 0)
    loc::Localize::instance().addCatalogue(kTexts, int(sizeof kTexts / sizeof kTexts[0]));
}

const char* rtpText(const char* key) {
  registerRtpMessages();
  return loc::Localize::instance().translate(key, PLAT_SRC_PATH, __LINE__, true);
}

}  // namespace rtp
