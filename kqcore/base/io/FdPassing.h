// Moving one open descriptor to another process over a connected Unix-domain
// stream socket (one byte "W" carrying an SCM_RIGHTS control message). This
// is how a live connection is handed to another process of the system.
#pragma once

namespace rdr {
class InStream;
}

namespace io {

class Io;

// Sends `fd` (the caller keeps its own copy). Throws plat::SystemException
// "fdTransferOut failed".
void fdTransferOut(int sock, int fd);
// Receives one descriptor, close-on-exec. The peer having closed throws
// rdr::EndOfStream; no data yet rewinds `in` (when given) to its checkpoint
// and throws rdr::BlockException; anything else throws.
int fdTransferIn(int sock, rdr::InStream* in = nullptr);

// The same over the descriptor of an io::FdIo; another kind of transport is
// a fatal assertion.
void fdTransferOut(Io* io, int fd);
int fdTransferIn(Io* io, rdr::InStream* in = nullptr);

}  // namespace io
