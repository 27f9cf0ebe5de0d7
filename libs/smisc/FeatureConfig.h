// The configuration options of the command line: "-dumpXML" prints every
// parameter as an XML document, "-configHelper" serves a parent process
// over the "ConfigHelper" channel; both end the process.
#pragma once

#include "libs/score/SFeature.h"

namespace smisc {

class FeatureConfig : public score::SFeature {
 public:
  using score::SFeature::SFeature;

  bool processArg(char*** cursor) override;

  // The "-dumpXML" document: the global group without hidden parameters,
  // secret values masked (it goes to a terminal or a file).
  static plat::String dumpXml();
};

}  // namespace smisc
