// The message catalogue of this library ("sysauth_" keys) in German,
// English, Spanish, French and Portuguese.
#pragma once

namespace sysauth {

// Adds the catalogue on the first call; later calls do nothing.
void registerSysauthMessages();

// The text of a key in the calling thread's language.
const char* sysauthText(const char* key);

}  // namespace sysauth
