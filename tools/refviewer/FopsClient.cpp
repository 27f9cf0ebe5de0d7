#include "tools/refviewer/FopsClient.h"

#include "tools/refviewer/Viewer.h"
#include "tools/refviewer/ViewerError.h"

namespace refviewer {

namespace {

void putU32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(char((v >> shift) & 0xFF));
}

void putString(std::string& out, const std::string& s) {
  putU32(out, uint32_t(s.size()));
  out += s;
}

// Reads an answer from the front, every read checked against the end.
class Reader {
 public:
  explicit Reader(const std::string& data) : data_(data) {}
  uint64_t number(int bytes) {
    need(size_t(bytes));
    uint64_t v = 0;
    for (int i = 0; i < bytes; i++) v = (v << 8) | uint8_t(data_[pos_++]);
    return v;
  }
  std::string string() {
    size_t n = size_t(number(4));
    need(n);
    std::string s = data_.substr(pos_, n);
    pos_ += n;
    return s;
  }
  bool atEnd() const noexcept { return pos_ == data_.size(); }

 private:
  void need(size_t n) const {
    if (data_.size() - pos_ < n)
      throw ViewerError(ViewerError::Kind::Protocol, "CFops answer cut short");
  }
  const std::string& data_;
  size_t pos_ = 0;
};

}  // namespace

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
    if (payload.size() == text.size() + 1 && uint8_t(payload[0]) == text.size() &&
        payload.compare(1, std::string::npos, text) == 0) {
      a.notice = text;
      return a;
    }
  }
  Reader r(payload);
  a.id = uint32_t(r.number(4));
  uint64_t status = r.number(1);
  if (status > 1) throw ViewerError(ViewerError::Kind::Protocol, "CFops answer of unknown status");
  a.ok = status == 0;
  a.error = r.string();
  if (a.ok && withEntries) {
    uint64_t count = r.number(4);
    for (uint64_t i = 0; i < count; i++) {
      FopsEntry e;
      e.name = r.string();
      e.size = r.number(8);
      e.mtime = int64_t(r.number(8));
      uint64_t flags = r.number(1);
      e.directory = (flags & 1) != 0;
      e.link = (flags & 2) != 0;
      a.entries.push_back(std::move(e));
    }
  }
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
  for (const FopsRequest& r : requests) {
    client.send(r);
    for (const std::string& line : FopsClient::describe(client.next(r.op == FopsRequest::kList)))
      fprintf(out, "%s\n", line.c_str());
  }
  return 0;
}

}  // namespace refviewer
