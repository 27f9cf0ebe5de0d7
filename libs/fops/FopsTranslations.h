// The catalogue of the file-operations texts ("fops_" keys); counted,
// registers once, and makes sure the file-transfer texts are there too.
#pragma once

namespace fops {
void registerTranslations();
}
