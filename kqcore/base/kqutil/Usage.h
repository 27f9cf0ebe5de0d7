// Pieces of the server's usage text: the product's about text and the XML
// description of a parameter group.
#pragma once

#include <cstdio>

#include "kqcore/base/plat/String.h"

namespace plat {
class Configuration;
}

namespace kqutil {

// The product start-up (product::init) stores its about text here whenever
// it rebuilds it; empty until then. Main thread only.
void setAboutText(const char* text);
plat::String aboutText();

// "%s\n\n" with the about text.
void printAbout(FILE* out = stdout);
// The group as an XML parameter document (no hidden parameters,
// descriptions rather than message keys, secrets as "***").
void printXmlUsage(const plat::Configuration& group, FILE* out = stdout);

}  // namespace kqutil
