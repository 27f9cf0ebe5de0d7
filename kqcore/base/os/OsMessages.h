// The message catalogue of this library: keys beginning with "os_" and their
// texts in German, English, Spanish, French and Portuguese.
#pragma once

namespace os {

struct OsMessage {
  const char* key;
  // In the order of kOsMessageLanguages.
  const char* text[5];
};

inline constexpr const char* kOsMessageLanguages[5] = {"de", "en", "es", "fr", "pt"};

// The catalogue entries; *count receives their number.
const OsMessage* osMessages(int* count);

// The text of a key in the calling thread's language (loc::Localize); the key
// itself when there is none. `raw` for a format that goes to loc::formatArgs
// (one text is used only one way).
const char* osMessageText(const char* key, bool raw = false);

// Adds the catalogue (25 entries) to loc::Localize on the first call; later
// calls only count. Returns the number of calls so far. Every unit that
// shows or declares an os text calls it from a static initialiser.
int registerTranslations();

}  // namespace os
