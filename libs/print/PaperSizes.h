// The paper codes of the viewers' printers and their names.
#pragma once

#include <cstdint>

namespace print {

// The canonical name of the code, or null for a code outside the table.
const char* paperNameByCode(int32_t code);
// The code of the first row naming `name` (case ignored), or -1.
int32_t paperCodeByName(const char* name);
// The medium of the PPD template for the code: the first of its names that
// the template defines, "Letter" for a code outside the table.
const char* ppdPaperName(int32_t code);

}  // namespace print
