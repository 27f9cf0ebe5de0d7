// The message catalogue of the RTP library ("rtp_" keys) in German, English,
// Spanish, French and Portuguese.
#pragma once

namespace rtp {

// Adds the catalogue on the first call; later calls only count.
void registerRtpMessages();

// The raw text of a key in the calling thread's language.
const char* rtpText(const char* key);

}  // namespace rtp
