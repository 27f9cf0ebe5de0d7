/*
 * Gives the stream exceptions their message and type texts, and makes plat's file reading report
 * the end of a file as an EndOfStream through a hook.
 */
#include "kqcore/base/rdr/Exceptions.h"

#include "kqcore/base/plat/File.h"

namespace rdr {

namespace {

// plat::fileRead reports the end of a file as the streams' end-of-stream.
void throwEndOfFile(const char* text) {
  throw EndOfStream(text);
}

// The variable exists for its initialiser: the comma expression installs the hook during static
// initialisation and then yields true, so no caller has to set it up.
[[maybe_unused]] const bool endOfFileHookSet = (plat::setEndOfFileHook(&throwEndOfFile), true);

}  // namespace

EndOfStream::EndOfStream(const char* text) : plat::Exception(text) {
  setType("EndOfStream");
}

BlockException::BlockException() : plat::Exception("Reading from InStream would block") {}

OutStreamFull::OutStreamFull(const char* text) : plat::Exception(text) {
  setType("OutStreamFull");
}

StringTooLongException::StringTooLongException()
    : plat::Exception("String exceeds maximum length") {
  setType("StringTooLongException");
}

PipeException::PipeException(const char* text) : plat::Exception(text) {
  setType("PipeException");
}

FrameException::FrameException(const char* text) : plat::Exception(text) {
  setType("FrameException");
}

EndOfMsg::EndOfMsg() : plat::Exception("End of message") {
  setType("EndOfMsg");
}

}  // namespace rdr
