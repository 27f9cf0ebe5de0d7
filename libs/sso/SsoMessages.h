// The message catalogue of single sign-on ("sso_" and "sspi_" keys) in
// German, English, Spanish, French and Portuguese.
#pragma once

namespace sso {

// Adds the catalogue on the first call; later calls only count. Returns the
// number of calls so far.
int registerSsoMessages();

// The text of a key in the calling thread's language.
const char* ssoText(const char* key);

}  // namespace sso
