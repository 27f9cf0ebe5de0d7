// The message catalogue of this library ("kqauth_" keys) in German, English,
// Spanish, French and Portuguese.
#pragma once

namespace kqauth {

// Adds the catalogue on the first call; later calls only count. Every source
// file that shows a kqauth text calls it from a static initialiser.
void registerKqauthMessages();

// The text of a key in the calling thread's language.
const char* kqauthText(const char* key);

}  // namespace kqauth
