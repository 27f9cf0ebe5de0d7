// The catalogue of the server spine; counted, registers once.
#pragma once

namespace score {
void registerTranslations();
}
