// One PAM transaction, with libpam loaded at run time. PAM's prompts reach a
// callback as prompt records; errors raised inside the conversation are
// carried out of PAM and thrown once it returns. One conversation runs at a
// time in a process (the conversation state is process-wide).
#pragma once

#include <vector>

#include "kqcore/base/plat/NonCopyable.h"
#include "kqcore/base/plat/String.h"

namespace sysauth {

struct PamPrompt {
  // 0 hidden input, 1 visible input, 2 information, 3 error (only for
  // callbacks that show errors).
  unsigned kind = 0;
  plat::String text;
  int index = 0;
  plat::SecureString answer;
};

class PamConversationCallback {
 public:
  virtual ~PamConversationCallback() = default;
  // Fills the answers in place; false refuses.
  virtual bool handle(std::vector<PamPrompt>& prompts) = 0;
  // True: PAM's error messages come as records of kind 3 (a person reads
  // them) instead of ending the conversation.
  virtual bool showsErrors() const { return false; }
};

// Answers every input prompt with one password, once.
class PamSingleConversationCallback : public PamConversationCallback {
 public:
  explicit PamSingleConversationCallback(const char* password) : password_(password) {}
  bool handle(std::vector<PamPrompt>& prompts) override;

 private:
  plat::SecureString password_;
  bool used_ = false;
};

class PamConversation : private plat::NonCopyable {
 public:
  // Throws UserPasswdCheck::NotAvailable without libpam.
  PamConversation(const char* applicationName, const char* user);
  ~PamConversation();

  // With changeExpired, a password the account rules call expired is
  // changed through the stack's "password" rules in the same conversation
  // (the callback answers their prompts) before the result is taken.
  bool authenticate(PamConversationCallback* callback, bool accountCheck,
                    bool changeExpired = false);
  // Throws kqauth::AuthDenied when the account rules refuse.
  void checkAccount();
  plat::String getUser();
  std::vector<plat::String> getEnvironment();
  void putEnv(const char* name, const char* value);
  void openSession(const char* remoteHost);
  void closeSession();

  // The conversation function handed to PAM (public for tests that drive
  // it with their own messages). The layout of the PAM message and response
  // records is Linux-PAM's.
  struct Message {
    int style;
    const char* msg;
  };
  struct Response {
    char* resp;
    int retcode;
  };
  static int converse(int count, const Message** messages, Response** responses, void* data);
  // The process-wide state converse works on.
  static void setRunningCallback(PamConversationCallback* callback);

 private:
  bool checkResult(int code, const char* phase);
  int accountRules();
  const char* errorText(int code);

  struct Conv {
    int (*conv)(int, const Message**, Response**, void*);
    void* data;
  } conv_{&PamConversation::converse, nullptr};
  void* handle_ = nullptr;
  int last_ = 0;
  plat::String user_;
  bool authenticated_ = false;
  bool credentials_ = false;
  bool session_ = false;
};

}  // namespace sysauth
