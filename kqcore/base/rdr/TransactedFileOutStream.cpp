#include "kqcore/base/rdr/TransactedFileOutStream.h"

namespace rdr {

TransactedFileOutStream::TransactedFileOutStream(const char* path, int flags)
    : FileOutStream(nullptr), transaction(path, flags) {
  file.reset(transaction.get(), false);
}

TransactedFileOutStream::~TransactedFileOutStream() {
  // Nothing may reach the file: the transaction is abandoned.
  file.release();
}

void TransactedFileOutStream::commit() {
  flush();
  file.release();
  transaction.commit();
}

}  // namespace rdr
