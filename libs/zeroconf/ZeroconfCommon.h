// DNS names of advertised services.
#pragma once

#include "kqcore/base/plat/String.h"

namespace zeroconf {

// The full DNS name of a service instance, "name.type.domain." with the
// name's dots, backslashes and non-printing bytes escaped. Throws
// plat::Exception for a type that is no DNS label list and for an empty
// domain.
plat::String makeMdnsRecordName(const char* name, const char* type, const char* domain);

// True when the last character that is not part of an escape is ".";
// plat::Exception "Illegal escape sequence" for a bad escape.
bool endsWithUnescapedDot(const char* text);

}  // namespace zeroconf
