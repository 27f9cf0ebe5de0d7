// The texts of the built-in password settings ("svr_param_tvqauth_" and
// "svr_param_guestauth_" keys) in German, English, Spanish, French and
// Portuguese.
#pragma once

namespace loc {
struct CatalogueText;
}

namespace svr {

// Keys in ascending byte order.
const loc::CatalogueText* passwordMessages(int* count);
// Adds the catalogue on the first call; every unit that declares one of
// these settings calls it from a static initialiser.
int registerPasswordMessages();

}  // namespace svr
