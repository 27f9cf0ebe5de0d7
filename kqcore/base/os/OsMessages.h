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

// The text of a key as it is shown: the English text of the catalogue until
// the message catalogue library is linked here (see registerTranslations);
// the key itself when the catalogue has no such key.
const char* osMessageText(const char* key);

// Adds the catalogue to the process message catalogue on the first call;
// later calls only count. Returns the number of calls so far. Every unit that
// shows or declares an os text calls it from a static initialiser.
//
// The message catalogue library is not linked into this one yet, so the
// entries are handed to addOsTranslation (OsMessages.cpp), which does nothing
// until it is pointed at the catalogue's addTranslation.
int registerTranslations();

}  // namespace os
