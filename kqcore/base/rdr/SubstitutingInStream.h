// Reads an underlying stream while replacing "$" tokens with texts from a
// Substitutor. The shortest key the substitutor accepts wins; keys start with
// "$" and are at most maxKeyLength bytes; replacements are not scanned again.
#pragma once

#include "kqcore/base/plat/DString.h"
#include "kqcore/base/plat/SharedPtr.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/base/rdr/InStream.h"

namespace rdr {

class Substitutor {
 public:
  virtual ~Substitutor() = default;
  // The replacement for `key`, or a null String when key is not (yet) a
  // complete token.
  virtual plat::String substitute(const char* key) = 0;
};

class SubstitutingInStream : public InStream {
 public:
  SubstitutingInStream(InStream* underlying, Substitutor* substitutor, int maxKeyLength,
                       bool ownsSubstitutor);
  ~SubstitutingInStream() override;

  int pos() override;
  void setCheckpoint() override;
  void rewind() override;

 protected:
  bool overrun(int itemSize) override;

 private:
  using Text = plat::SharedPtr<plat::String>;

  void windowToDollar(const uint8_t* from);
  bool collectKey();

  InStream* underlying;
  Substitutor* substitutor;
  int maxKeyLength;
  plat::DString keyBuffer;
  Text substitution;
  Text checkpointSubstitution;
  int consumed = 0;
  int savedConsumed = 0;
  bool ownsSubstitutor;
};

}  // namespace rdr
