/*
 * Runs one PAM login for a server at the far end of a channel and reports the verdict there.
 * runItcPamHelper opens the channel and calls run, which waits for the begin request and starts
 * PAM. PAM calls back into handle, which sends its questions as a prompt and blocks in ask until
 * readMsg, called from the same readMessage loop, has stored the answers or seen the end. All of
 * it therefore happens on one call stack, and the flags begun_, answered_ and ended_ are how
 * readMsg tells the waiting loops to go on.
 */
#include "app/ktvqpamhelper/ItcPamHelper.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/kqexpr/ExpressionType.h"
#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/base/rfb/ConnClose.h"
#include "kqcore/libs/sysauth/unix/PamConversation.h"
#include "kqcore/libs/sysauth/unix/UserPasswdCheck.h"
#include "libs/intText/UiElement.h"

namespace pamhelper {

namespace {

// Final codes are all negative, so they can't be confused with 0, which ask sends with a prompt.
constexpr int kSuccess = -1, kFailure = -2, kClose = -3, kGeneralFailure = -4;
// The longest texts a result carries.
constexpr unsigned kMaxUser = 1024, kMaxText = 1024;

// One conversation: the server's requests on the channel, PAM's prompts
// answered from them.
class Conversation : public io::MsgIpc::Reader, public sysauth::PamConversationCallback {
 public:
  explicit Conversation(io::MsgIpc* channel) : channel_(channel) {
    ipc = channel;
    for (const char* name : {"ItcPamBegin", "ItcPamContinue", "ItcPamEnd"})
      channel->addReader(name, this);
  }
  ~Conversation() override {
    if (ipc) ipc->removeReader(this);
    ipc = nullptr;
  }

  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc*) override {
    if (std::strcmp(name, "ItcPamBegin") == 0) {
      if (begun_) throw plat::Exception("second ItcPamBegin");
      user_ = in.readString(kMaxUser, true);
      locale_ = in.readString8(true);
      service_ = in.readString8(true);
      accountCheck_ = in.readU8() != 0;
      begun_ = true;
    } else if (std::strcmp(name, "ItcPamContinue") == 0) {
      in.readU32();  // one conversation here: its handle is 0
      answers_ = kqexpr::ResponseSet();
      // expected_ must already hold the element count of the prompt being answered; ask sets it
      // before it reads.
      answers_.read(in, expected_);
      answered_ = true;
    } else {
      in.readU32();
      ended_ = true;
    }
    return true;
  }

  // PAM's questions as one prompt; the answers as the server sent them.
  // Texts without a question wait for the next prompt, so that a person
  // reads them with it.
  bool handle(std::vector<sysauth::PamPrompt>& prompts) override {
    bool asks = false;
    // Kinds 0 and 1 want an answer, and 1 shows what is typed; higher kinds are only text.
    for (const sysauth::PamPrompt& p : prompts) asks = asks || p.kind <= 1;
    if (!asks) {
      for (const sysauth::PamPrompt& p : prompts) held_.push_back(p.text);
      return true;
    }
    intText::ElementList elements = heldMessages();
    std::vector<plat::String> ids(prompts.size());
    for (size_t i = 0; i < prompts.size(); i++) {
      const sysauth::PamPrompt& p = prompts[i];
      // The counter is shared with heldMessages: one held text followed by a message and a hidden
      // question gives m0, m1 and p2. The ids are kept because the answers are looked up by them
      // below.
      ids[i] = plat::String::format("%s%d", p.kind <= 1 ? "p" : "m", next_++);
      if (p.kind <= 1) {
        plat::SharedPtr<intText::UiEdit> edit(new intText::UiEdit(ids[i].c_str()));
        edit->label = p.text;
        edit->echo = p.kind == 1;
        elements.push_back(edit);
      } else {
        elements.push_back(intText::UiMessage::create(ids[i].c_str(), p.text.c_str()));
      }
    }
    if (!ask(elements)) return false;
    for (size_t i = 0; i < prompts.size(); i++) {
      if (prompts[i].kind > 1) continue;
      kqexpr::ExpressionPtr v = answers_.get(ids[i].c_str());
      auto* text = dynamic_cast<const kqexpr::ExpressionStr*>(v.get());
      // A missing answer, or one that is not a string, fails the whole call, while a string
      // without text counts as an empty answer.
      if (!text) return false;
      prompts[i].answer = plat::SecureString(text->text() ? text->text() : "");
    }
    answers_ = kqexpr::ResponseSet();
    return true;
  }
  bool showsErrors() const override { return true; }

  // Waits for the request, runs PAM, answers; true once a result went out.
  bool run() {
    while (!begun_) channel_->readMessage(nullptr);
    if (!locale_.empty())
      loc::Localize::localeParam().setParam(locale_.c_str(), plat::kPriorityDefault);
    // Stays in force when PAM throws a plain Exception, so that handler only fills in the texts.
    int result = kGeneralFailure;
    plat::String user = user_, message, type;
    uint32_t reason = 0;
    try {
      sysauth::PamConversation conv(service_.c_str(), user_.c_str());
      if (conv.authenticate(this, accountCheck_, true)) {
        result = kSuccess;
        // PAM modules may change the user name, so the result carries the one PAM ended with.
        user = conv.getUser();
      } else {
        result = kFailure;
      }
    } catch (const rfb::ConnClose& e) {
      result = kClose;
      message = plat::String(e.str());
      type = plat::String(e.type());
      reason = e.reason();
    } catch (const plat::Exception& e) {
      message = plat::String(e.str());
      type = plat::String(e.type());
    }
    // After ItcPamEnd no result is sent, whatever PAM decided.
    if (ended_) return false;
    // Texts PAM gave last are shown before the verdict.
    if (!held_.empty() && !ask(heldMessages())) return false;
    // What follows the code depends on it: the user for success, nothing for failure, message and
    // type for the other two, and a reason last for kClose only.
    sendResult(result, [&](rdr::OutStream& out) {
      if (result == kSuccess) out.writeString32(user.c_str(), int(kMaxUser));
      if (result == kClose || result == kGeneralFailure) {
        out.writeString32(message.c_str(), int(kMaxText));
        out.writeString8(type.c_str());
      }
      if (result == kClose) out.writeU32(reason);
    });
    return true;
  }

 private:
  intText::ElementList heldMessages() {
    intText::ElementList elements;
    for (const plat::String& text : held_) {
      plat::String id = plat::String::format("m%d", next_++);
      elements.push_back(intText::UiMessage::create(id.c_str(), text.c_str()));
    }
    held_.clear();
    return elements;
  }

  // Sends a prompt and waits for its answer; false when the server ended
  // the conversation instead.
  bool ask(const intText::ElementList& elements) {
    sendResult(0, [&](rdr::OutStream& out) {
      intText::writeElements(elements, out);
      out.writeString32("", 0);
    });
    expected_ = int(elements.size());
    // Cleared before waiting, or the answer to the previous prompt would end the loop at once.
    answered_ = false;
    while (!answered_ && !ended_) channel_->readMessage(nullptr);
    return !ended_;
  }

  template <typename Body>
  void sendResult(int result, Body body) {
    rdr::FramedOutStream& out =
        channel_->writeMsg(replied_ ? "ItcPamContinueResult" : "ItcPamBeginResult");
    out.writeS32(result);
    body(out);
    out.endMsg(true);
    replied_ = true;
  }

  io::MsgIpc* channel_;
  plat::String user_, locale_, service_;
  bool accountCheck_ = true;
  bool begun_ = false, answered_ = false, ended_ = false, replied_ = false;
  int expected_ = 0;
  // Never reset, so an id is not reused by a later prompt.
  int next_ = 0;
  kqexpr::ResponseSet answers_;
  std::vector<plat::String> held_;
};

}  // namespace

// Returns 0 once a verdict went out, even a refused login, and 1 otherwise.
int runItcPamHelper(int fd) {
  // Texts for the viewer come out in the language the request names.
  loc::Localize::instance().init({});
  io::MsgIpc channel(nullptr, "PamHelper", true);
  channel.setWipe(true);
  // No time limit: the viewer answers when a person has typed.
  channel.ioAccept(new io::FdIo(fd, true, false));
  bool answered = false;
  {
    // Declared after the channel and so destroyed before it, which lets the destructor still
    // remove its reader.
    Conversation conversation(&channel);
    try {
      answered = conversation.run();
      channel.readUntilEnd();
    } catch (const plat::Exception& e) {
      // Once the verdict is out, an error while reading to the end no longer matters and is not
      // reported.
      if (!answered) std::fprintf(stderr, "ktvqpamhelper: %s\n", e.str());
    }
  }
  return answered ? 0 : 1;
}

}  // namespace pamhelper
