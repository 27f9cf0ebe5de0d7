/*
 * Supplies the defaults for a side that negotiates nothing: no formats are offered and none
 * accepted, so selectFormats adds nothing until a subclass overrides acceptFormat.
 */
#include "kqcore/libs/rtp/SenderOrReceiver.h"

#include "kqcore/libs/rtp/SdpMedia.h"

namespace rtp {

void SenderOrReceiver::addFormats(SdpMedia&, int&) {}

void SenderOrReceiver::addFormat(const MediaFormat&, SdpMedia&, int&) {}

bool SenderOrReceiver::acceptFormat(const MediaFormat&, MediaFormat&) {
  return false;
}

void SenderOrReceiver::selectFormats(const std::vector<MediaFormat>& offered,
                                     std::vector<MediaFormat>& answer,
                                     std::vector<MediaFormat>& accepted) {
  // Entries go to both lists in pairs, in the order of the offer.
  for (const MediaFormat& f : offered) {
    MediaFormat copy = f;
    if (!acceptFormat(f, copy)) continue;
    answer.push_back(std::move(copy));
    accepted.push_back(f);
  }
}

}  // namespace rtp
