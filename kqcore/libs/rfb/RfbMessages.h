// The message catalogue of the protocol engine ("rfb_" keys) in German,
// English, Spanish, French and Portuguese.
#pragma once

namespace rfb {

// Adds the catalogue on the first call; later calls only count.
void registerRfbMessages();

// The text of a key in the calling thread's language.
const char* rfbText(const char* key);

}  // namespace rfb
