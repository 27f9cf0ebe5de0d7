// The catalogue of the server program ("tvqserver_" keys); counted,
// registers once.
#pragma once

namespace qorSvr {
void registerTranslations();
}
