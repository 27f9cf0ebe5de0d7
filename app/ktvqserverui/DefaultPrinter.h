// The desktop user's default printer, set when the server names one of its
// virtual printers ("defaultPrinter" on "Ui"). This process runs as the
// desktop user, so the choice lands in that user's own CUPS settings.
#pragma once

namespace ui {

// Makes the CUPS queue `name` (any case) the default destination. Null or
// empty leaves the default as it is. False when CUPS has no such queue; a
// failure to reach CUPS or to save throws plat::Exception.
bool makeDefaultPrinter(const char* name);

}  // namespace ui
