// The viewer's side of the helper-based file operations: requests go out
// in "SFops" extension messages, and each "CFops" message is one answer of
// the helper or one of the server's notices ("FopsFailed", "ClientClose").
//
// A request: U32 length, then U32 id, U8 operation (1 list, 2 rename,
// 3 delete, 4 mkdir) and U32-length strings (folder; then the name, or the
// old and the new name). An answer: U32 id, U8 status (0 ok, 1 failed),
// U32-length error text; a listing adds a U32 count and per entry a
// U32-length name, U64 size, S64 modification time and U8 flags (1 folder,
// 2 link).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace refviewer {

class Viewer;

struct FopsEntry {
  std::string name;
  uint64_t size = 0;
  int64_t mtime = 0;
  bool directory = false;
  bool link = false;
};

struct FopsAnswer {
  // Set for a notice of the server; the rest is then empty.
  std::string notice;
  uint32_t id = 0;
  bool ok = false;
  std::string error;
  std::vector<FopsEntry> entries;
};

struct FopsRequest {
  enum Op : uint8_t { kList = 1, kRename = 2, kDelete = 3, kMkdir = 4 };
  Op op = kList;
  std::string folder;
  std::string name;
  std::string newName;
};

class FopsClient {
 public:
  explicit FopsClient(Viewer& viewer) : viewer_(viewer) {}

  // The request's whole record, length word included.
  static std::string encode(uint32_t id, const FopsRequest& request);
  // Throws ViewerError (Protocol) for a payload that is neither an answer
  // nor a notice. `withEntries`: the answer to a listing.
  static FopsAnswer decode(const std::string& payload, bool withEntries);

  // Sends the request and gives its id.
  uint32_t send(const FopsRequest& request);
  // Reads the next "CFops" message.
  FopsAnswer next(bool withEntries);

  // One line per answer and entry:
  //   "fops 1 ok", "fops 2 failed: TEXT", "entry NAME SIZE MTIME d|f|l",
  //   "fops FopsFailed".
  static std::vector<std::string> describe(const FopsAnswer& answer);

 private:
  Viewer& viewer_;
  uint32_t nextId_ = 1;
};

// The command-line form: -fopsdir FOLDER sets the folder of the -fopsrename
// OLD/NEW, -fopsdelete NAME and -fopsmkdir NAME after it (the home folder
// before any); -fopslist FOLDER lists one.
struct FopsCommands {
  // True when `option` is one of these; *ok false for a bad value.
  bool parse(const std::string& option, const std::string& value, bool* ok);
  // After the handshake: each request in turn, its answer printed to out.
  // 1 when the server does not offer "SFops".
  int run(Viewer& viewer, FILE* out) const;
  bool empty() const noexcept { return requests.empty(); }

  std::string folder;
  std::vector<FopsRequest> requests;
};

}  // namespace refviewer
