/*
 * Makes blocking calls out of messages on a channel. begin and continueWith write a request and
 * enter await, which reads messages until readMsg has stored a complete reply in the result
 * fields, then returns or throws what they say. These fields exist once per object, whatever the
 * number of conversations, so each request must be settled before the next is sent. end sends its
 * message without waiting.
 */
#include "libs/intText/svr/unix/ItcPamIpc.h"

#include <string.h>

#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/base/rdr/Exceptions.h"
#include "kqcore/base/rfb/ConnClose.h"
#include "kqcore/libs/sysauth/unix/UserPasswdCheck.h"

namespace intText {

ItcPamIpc::ItcPamIpc(io::MsgIpc* channel, const char* serviceName, bool accountCheck)
    : channel_(channel) {
  setServiceName(serviceName);
  setAccountCheck(accountCheck);
  ipc = channel_;
  channel_->addReader("ItcPamBeginResult", this);
  channel_->addReader("ItcPamContinueResult", this);
}

ItcPamIpc::~ItcPamIpc() {
  if (ipc) ipc->removeReader(this);
  ipc = nullptr;
}

int32_t ItcPamIpc::begin(plat::String& user, ElementList& elements, plat::String& condition) {
  if (user.length() > int(kMaxUserName)) return FAILURE;
  // Keeps a SUCCESS left by an earlier request from standing while this one is unanswered.
  result_ = GENERAL_FAILURE;
  if (!ipc) throw plat::Exception("PAM conversation channel closed");
  rdr::FramedOutStream& out = ipc->writeMsg("ItcPamBegin");
  out.writeString32(user.c_str(), int(kMaxUserName));
  out.writeString8(loc::Localize::localeParam().c_str());
  out.writeString8(serviceName_.c_str());
  out.writeU8(accountCheck_ ? 1 : 0);
  out.endMsg(true);
  return await("ItcPamBeginResult", user, elements, condition);
}

int32_t ItcPamIpc::continueWith(int32_t handle, const ResponseMap& answers, plat::String& user,
                                ElementList& elements, plat::String& condition) {
  result_ = GENERAL_FAILURE;
  if (!ipc) throw plat::Exception("PAM conversation channel closed");
  rdr::FramedOutStream& out = ipc->writeMsg("ItcPamContinue");
  out.writeU32(uint32_t(handle));
  kqexpr::writeResponseList(answers, out);
  out.endMsg(true);
  return await("ItcPamContinueResult", user, elements, condition);
}

void ItcPamIpc::end(int32_t handle) {
  // Unlike the requests, which throw on a lost channel, this returns quietly: there is no peer
  // left to tell.
  if (!ipc || !ipc->isConnected()) return;
  rdr::FramedOutStream& out = ipc->writeMsg("ItcPamEnd");
  out.writeU32(uint32_t(handle));
  out.endMsg(true);
}

int32_t ItcPamIpc::await(const char* name, plat::String& user, ElementList& elements,
                         plat::String& condition) {
  answered_ = false;
  {
    // On the root channel the loop stops reading while this waits.
    sysauth::RootChannelSyncScope scope;
    while (!answered_) {
      // Tested on each round, so that a channel lost during readMessage ends the wait with an
      // exception.
      if (!ipc) throw plat::Exception("PAM conversation channel closed");
      ipc->readMessage(nullptr);
      // A late reply to an earlier request is not this one's.
      if (answered_ && std::strcmp(ipc->getLastName(), name) != 0) answered_ = false;
    }
  }
  switch (result_) {
    case GENERAL_FAILURE: {
      plat::Exception e(errorText_.c_str());
      e.setType(errorType_.c_str());
      throw e;
    }
    case CLOSE:
      throw rfb::ConnClose(errorText_.c_str(), errorType_.c_str(), closeReason_);
    case FAILURE:
      return FAILURE;
    case SUCCESS:
      // Only an acceptance replaces the caller's name; a prompt or a refusal leaves it as it was.
      user = resultUserName_;
      return SUCCESS;
    // Only 0 or more gets here: readMsg refuses values below GENERAL_FAILURE, and the four
    // negative results have their own cases.
    default:
      elements = std::move(prompt_);
      prompt_.clear();
      condition = condition_;
      return result_;
  }
}

// Reads one reply, possibly over several calls. stage_, partResult_ and partPrompt_ carry what was
// read before the input ran out, and nothing reaches the fields that await reads until the whole
// reply is in.
bool ItcPamIpc::readMsg(const char* name, rdr::InStream& in, io::MsgIpc*) {
  // The element reader sets checkpoints of its own: a reply cut short goes
  // on where it stopped (a late reply on a channel the loop reads), never
  // reads a part twice.
  if (stage_ == 0) {
    elements_.reset();
    int32_t result = in.readS32();
    PLAT_ASSERT_THROW(result >= GENERAL_FAILURE);
    // A begin reply may carry any handle from 0 up, say 7, while a continue reply may only say 0
    // or a negative result, so 1 is refused there.
    PLAT_ASSERT_THROW(strcmp(name, "ItcPamBeginResult") == 0 || result <= CONTINUE);
    partResult_ = result;
    stage_ = 1;
    in.setCheckpoint();
  }
  int32_t result = partResult_;
  plat::String text, type, userName, condition;
  uint32_t reason = 0;
  try {
    if (result >= 0) {
      if (stage_ == 1) {
        elements_.read(in);
        partPrompt_ = elements_.takeElements();
        stage_ = 2;
        in.setCheckpoint();
      }
      // If the input runs out here, the next call skips the elements and reads just the condition
      // again from the last checkpoint.
      condition = in.readString(UiElement::kMaxCondition, true);
    } else if (result == SUCCESS) {
      userName = in.readString(kMaxText, true);
    } else if (result == CLOSE || result == GENERAL_FAILURE) {
      text = in.readString(kMaxText, true);
      type = in.readString8(true);
      if (result == CLOSE) reason = in.readU32();
    }
  } catch (const rdr::BlockException&) {
    // Running out of input is no error: the stage is kept for the next call.
    throw;
  } catch (...) {
    // A malformed reply is dropped whole; with the stage left set, the next reply would be read
    // from its middle.
    stage_ = 0;
    elements_.reset();
    partPrompt_.clear();
    throw;
  }
  stage_ = 0;
  result_ = result;
  errorText_ = std::move(text);
  errorType_ = std::move(type);
  closeReason_ = reason;
  resultUserName_ = std::move(userName);
  condition_ = std::move(condition);
  prompt_ = std::move(partPrompt_);
  partPrompt_.clear();
  // Set last, when all the fields belong to the same reply.
  answered_ = true;
  return true;
}

}  // namespace intText
