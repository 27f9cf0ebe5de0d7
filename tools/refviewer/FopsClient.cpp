/*
 * Turns file operation requests into length-prefixed records, sends them through the viewer and
 * decodes and prints the replies. FopsCommands::parse collects requests from the command line;
 * run() then sends one, reads one message and prints it before it sends the next. An answer does
 * not say which operation it belongs to, so the caller has to pass on whether it asked for a
 * listing.
 */
#include "tools/refviewer/FopsClient.h"

#include "tools/refviewer/PayloadReader.h"
#include "tools/refviewer/Viewer.h"
#include "tools/refviewer/ViewerError.h"

namespace refviewer {

namespace {

// Most significant byte first: 258 becomes 0, 0, 1, 2.
void putU32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(char((v >> shift) & 0xFF));
}

void putString(std::string& out, const std::string& s) {
  putU32(out, uint32_t(s.size()));
  out += s;
}

// Longest name or error text taken from an answer.
constexpr uint32_t kMaxText = 1 << 20;

}  // namespace

// The body is built first because the length word in front counts the body alone, not its own four
// bytes. A listing leaves out both names and only a rename carries newName, so unused fields are
// ignored.
std::string FopsClient::encode(uint32_t id, const FopsRequest& request) {
  std::string body;
  putU32(body, id);
  body.push_back(char(request.op));
  putString(body, request.folder);
  if (request.op != FopsRequest::kList) putString(body, request.name);
  if (request.op == FopsRequest::kRename) putString(body, request.newName);
  std::string record;
  putU32(record, uint32_t(body.size()));
  return record + body;
}

FopsAnswer FopsClient::decode(const std::string& payload, bool withEntries) {
  FopsAnswer a;
  // A notice is a U8-length text and nothing else; an answer's status byte
  // (0 or 1) sits where a notice has a letter.
  for (const char* notice : {"FopsFailed", "ClientClose"}) {
    std::string text(notice);
    // Length, first byte and text must all match. An answer can be 11 bytes long like the
    // "FopsFailed" notice, but it is then told apart by its first byte, the top byte of its id,
    // unless that is 10 as well.
    if (payload.size() == text.size() + 1 && uint8_t(payload[0]) == text.size() &&
        payload.compare(1, std::string::npos, text) == 0) {
      a.notice = text;
      return a;
    }
  }
  PayloadReader r(payload, "CFops");
  a.id = r.u32();
  uint8_t status = r.u8();
  if (status > 1) throw ViewerError(ViewerError::Kind::Protocol, "CFops answer of unknown status");
  a.ok = status == 0;
  a.error = r.string32(kMaxText);
  // A failed answer ends after its error text, even when a listing was asked for, so no count is
  // read then.
  if (a.ok && withEntries) {
    uint32_t count = r.u32();
    for (uint32_t i = 0; i < count; i++) {
      FopsEntry e;
      e.name = r.string32(kMaxText);
      e.size = r.u64();
      e.mtime = int64_t(r.u64());
      uint8_t flags = r.u8();
      e.directory = (flags & 1) != 0;
      e.link = (flags & 2) != 0;
      a.entries.push_back(std::move(e));
    }
  }
  // Left-over bytes are refused; this also catches a listing that is decoded with withEntries
  // false.
  if (!r.atEnd()) throw ViewerError(ViewerError::Kind::Protocol, "CFops answer too long");
  return a;
}

uint32_t FopsClient::send(const FopsRequest& request) {
  uint32_t id = nextId_++;
  viewer_.sendExtensionMsg("SFops", encode(id, request));
  return id;
}

FopsAnswer FopsClient::next(bool withEntries) {
  return decode(viewer_.nextExtensionMessage("CFops"), withEntries);
}

std::vector<std::string> FopsClient::describe(const FopsAnswer& a) {
  if (!a.notice.empty()) return {"fops " + a.notice};
  std::vector<std::string> lines;
  lines.push_back("fops " + std::to_string(a.id) + (a.ok ? " ok" : " failed: " + a.error));
  for (const FopsEntry& e : a.entries)
    lines.push_back("entry " + e.name + " " + std::to_string(e.size) + " " +
                    std::to_string(e.mtime) + " " +
                    (e.directory ? "d"
                     : e.link    ? "l"
                                 : "f"));
  return lines;
}

// The result says whether the option belongs here, *ok whether its value was usable; a bad value
// adds no request. The folder is copied into each request, so a later -fopsdir does not change
// earlier ones, and -fopslist uses its own value without touching the current folder.
bool FopsCommands::parse(const std::string& option, const std::string& value, bool* ok) {
  FopsRequest r;
  r.folder = folder;
  *ok = true;
  if (option == "-fopsdir") {
    folder = value;
    return true;
  } else if (option == "-fopslist") {
    r.folder = value;
  } else if (option == "-fopsrename") {
    // The first slash divides the names: "a/b/c" renames "a" to "b/c".
    size_t slash = value.find('/');
    *ok = slash != std::string::npos;
    r.op = FopsRequest::kRename;
    r.name = value.substr(0, slash);
    if (*ok) r.newName = value.substr(slash + 1);
  } else if (option == "-fopsdelete") {
    r.op = FopsRequest::kDelete;
    r.name = value;
  } else if (option == "-fopsmkdir") {
    r.op = FopsRequest::kMkdir;
    r.name = value;
  } else {
    return false;
  }
  if (*ok) requests.push_back(r);
  return true;
}

int FopsCommands::run(Viewer& viewer, FILE* out) const {
  // The server's EnableExtension messages come before the first update.
  viewer.requestUpdate(false);
  viewer.readUntilUpdateEnd();
  if (!viewer.serverExtensions().count("SFops")) {
    fprintf(out, "fops: SFops not offered\n");
    return 1;
  }
  FopsClient client(viewer);
  // Reading before the next send keeps r.op in step with the message being decoded. A failed
  // operation is printed and the loop goes on; it does not change the return value.
  for (const FopsRequest& r : requests) {
    client.send(r);
    for (const std::string& line : FopsClient::describe(client.next(r.op == FopsRequest::kList)))
      fprintf(out, "%s\n", line.c_str());
  }
  return 0;
}

}  // namespace refviewer
