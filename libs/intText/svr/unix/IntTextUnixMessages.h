// The catalogue of the Unix interactive verifier ("intText_itvunix_" keys)
// in German, English, Spanish, French and Portuguese.
#pragma once

namespace intText {

// Adds the catalogue on the first call; later calls do nothing.
void registerIntTextUnixMessages();

// The text of a key in the calling thread's language.
const char* intTextUnixText(const char* key);

}  // namespace intText
