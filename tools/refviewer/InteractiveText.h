// The viewer's side of authentication method 2: it reads each prompt the
// server sends (an element list, a condition, the multiline flag), reports
// it as plain lines, and answers from a script.
//
// Answers come from -itscript FILE (one line per prompt round) and, once its
// lines are used up or without one, from the -itanswer pool:
//   -itanswer ID=VALUE        the first unused answer for an element of
//   -itanswer ID:T=VALUE      that id, in the element's order; T forces the
//                             type: b (0/1), n (number) or t (text); without
//                             it the element decides (edit: text, choice: a
//                             number when VALUE is one, list: number, check:
//                             bool). An element with no answer is left out.
// A script line is sent as it stands: "ID[:T]=VALUE ..." separated by
// blanks, VALUE with %XX escapes; "-" or an empty line sends no responses.
//
// Report lines (texts quoted, with \" \\ and \xHH escapes):
//   itprompt ROUND elements N multiline 0|1 condition "..."
//   itelement ROUND edit ID label "..." echo 0|1 extra "..." value "..." condition "..." aux "..."
//   itelement ROUND choice ID label "..." items "a","b" other 0|1 selected N condition ... aux ...
//   itelement ROUND list ID label "..." items "a","b" selected N condition "..." aux "..."
//   itelement ROUND check ID label "..." checked 0|1 condition "..." aux "..."
//   itelement ROUND message ID text "..." condition "..." aux "..."
//   itanswer ROUND ID:T ...        (the ids and types sent, never the values)
//   itcomplete
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "kqcore/base/rdr/InStream.h"
#include "kqcore/base/rdr/OutStream.h"

namespace refviewer {

struct ItElement {
  int code = 0;
  std::string id, condition, auxiliary;
  std::string label, extraLabel, value, text;
  bool echo = false;
  bool allowOther = false;
  bool checked = false;
  std::vector<std::string> items;
  int32_t selected = 0;
};

struct ItPrompt {
  std::vector<ItElement> elements;
  std::string condition;
  bool multiline = false;
};

struct ItAnswer {
  std::string id;
  // 'b', 'n', 't', or 0 for the element's own type.
  char type = 0;
  std::string value;
  bool used = false;
};

// The body of a prompt after its sub-type byte; texts over the limits of
// the wire form are a protocol error.
ItPrompt readItPrompt(rdr::InStream& in);
// The report lines of a prompt (each ending in a line feed).
std::string describeItPrompt(const ItPrompt& prompt, int round);

class InteractiveTextClient {
 public:
  // -itanswer; false for a malformed one.
  bool addAnswer(const std::string& form);
  // -itscript; false with *error when the file cannot be read or a line is
  // malformed.
  bool loadScript(const std::string& path, std::string* error);
  // Whether any answer or script was given (the viewer then prefers
  // method 2 when the server offers it).
  bool active() const { return !pool_.empty() || !script_.empty(); }
  // Flush every n bytes of an answer (several frames); 0: one piece.
  void setChunk(int n) { chunk_ = n; }
  // Where the report lines go (null: nowhere).
  void setReport(FILE* report) { report_ = report; }

  // One auth-exchange message of method 2 from the server, its sub-type
  // and body in `in`: the body of the answer to a prompt, or nothing for
  // the completion.
  std::optional<std::string> handleMessage(rdr::InStream& in);
  // The answer into a started message, flushed every -itchunk bytes.
  void writeAnswer(const std::string& body, rdr::OutStream& out) const;
  int rounds() const noexcept { return round_; }

 private:
  std::vector<ItAnswer> answersFor(const ItPrompt& prompt);
  void report(const std::string& lines);

  std::vector<ItAnswer> pool_;
  std::vector<std::vector<ItAnswer>> script_;
  size_t scriptNext_ = 0;
  int chunk_ = 0;
  int round_ = 0;
  FILE* report_ = nullptr;
};

}  // namespace refviewer
