// The file-transfer texts the engine shows: the registered catalogue's
// text when there is one, else the English one given here.
#pragma once

#include "kqcore/base/plat/String.h"

namespace ft {

const char* ftText(const char* key, const char* english);
// Plural texts live under key + "_sing" / "_many"; "%D" takes the count.
plat::String ftTextPlural(const char* key, unsigned count, const char* englishSing,
                          const char* englishMany);

}  // namespace ft
