/*
 * Keeps a tree of named nodes and copies its changes over a channel to a mirror built by the same
 * class. An Owner adds a node, the caller fills it, and publish() sends it with its subtree and
 * then notifies local observers. On the mirror, readMsg rebuilds the subtree, tags it with
 * ownOwner_ and notifies in turn. Message names are made from the database name, so both ends must
 * use the same one.
 */
#include "libs/score/StatusDb.h"

#include <cstdarg>
#include <cstring>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/rdr/InStream.h"
#include "kqcore/base/rdr/OutStream.h"

namespace score {

namespace {

plat::LogSrc vlog("StatusDb");

}  // namespace

// Cuts at the last slash and treats null as an empty path. Without a slash the parent is "", which
// findNode resolves to the root.
void splitStatusPath(const char* path, std::string& parent, std::string& leaf) {
  const char* p = path ? path : "";
  const char* slash = std::strrchr(p, '/');
  if (!slash) {
    parent.clear();
    leaf = p;
    return;
  }
  parent.assign(p, size_t(slash - p));
  leaf = slash + 1;
}

// Node

StatusDb::Node::Node(const char* name, uint32_t order, Owner* owner)
    : name_(name ? name : ""), order_(order), owner_(owner) {}

StatusDb::Node* StatusDb::Node::findChild(const char* name) const {
  for (const auto& c : children_)
    if (std::strcmp(c->getName(), name) == 0) return c.get();
  return nullptr;
}

StatusDb::Node* StatusDb::Node::insert(std::unique_ptr<Node> child) {
  // Keeps names unique among siblings. It must come before the search for the position, as erasing
  // invalidates iterators. The old node dies here with its subtree, so pointers to it must not be
  // used afterwards.
  std::erase_if(children_, [&](const std::unique_ptr<Node>& c) {
    return std::strcmp(c->getName(), child->getName()) == 0;
  });
  // Stops at the first order that is not smaller, so a newcomer goes ahead of its equals: order 5
  // put into 1, 5, 9 lands at index 1.
  auto at = children_.begin();
  while (at != children_.end() && (*at)->getOrder() < child->getOrder()) ++at;
  return children_.insert(at, std::move(child))->get();
}

StatusDb::Node* StatusDb::Node::addChild(const char* name, uint32_t order, Owner* owner,
                                         bool replace) {
  // The existing node keeps its own order and owner; the arguments for them are ignored.
  if (!replace) {
    if (Node* existing = findChild(name)) return existing;
  }
  return insert(std::make_unique<Node>(name, order, owner ? owner : owner_));
}

bool StatusDb::Node::removeChild(const Node* child) {
  return std::erase_if(children_,
                       [&](const std::unique_ptr<Node>& c) { return c.get() == child; }) != 0;
}

void StatusDb::Node::setAttr(const char* name, const char* value) {
  // Null is stored as "", so getAttr returns null only for a name that was never set.
  attributes_[name] = value ? value : "";
}

const char* StatusDb::Node::getAttr(const char* name) const {
  auto it = attributes_.find(name);
  return it == attributes_.end() ? nullptr : it->second.c_str();
}

void StatusDb::Node::setTextf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  plat::String text = plat::String::vformat(format, args);
  va_end(args);
  setText(text.c_str());
}

// Added

void StatusDb::Added::publish() const {
  // Sends the node as it stands now, subtree included. An attribute set later reaches the mirror
  // only when the node is sent again.
  db->sendAdd(parentPath.c_str(), node);
  db->notifyChanged();
}

// Owner

StatusDb::Owner::~Owner() {
  // An exception leaving a destructor would end the process, and clear() writes to the channel, so
  // a plat::Exception is logged here instead.
  try {
    clear();
  } catch (plat::Exception& e) {
    vlog.error("%s", e.str());
  }
}

StatusDb::Added StatusDb::Owner::addNode(const char* path, uint32_t order, bool replace) {
  Added added{nullptr, {}, db_};
  std::string leaf;
  splitStatusPath(path, added.parentPath, leaf);
  Node* parent = db_->findNode(added.parentPath.c_str());
  if (!parent) throw plat::ExceptionFmt("No status node %s", added.parentPath.c_str());
  added.node = parent->addChild(leaf.c_str(), order, this, replace);
  return added;
}

void StatusDb::Owner::removeNode(const char* path) {
  std::string parentPath, leaf;
  splitStatusPath(path, parentPath, leaf);
  Node* parent = db_->findNode(parentPath.c_str());
  if (!parent) return;
  Node* node = parent->findChild(leaf.c_str());
  if (node) removeOwned(parent, node, path);
}

void StatusDb::Owner::clear() {
  Node& root = db_->root();
  // By name: removing shifts the list.
  std::vector<std::string> names;
  for (const auto& c : root.children()) names.emplace_back(c->getName());
  for (const std::string& n : names) {
    // Looked up again by name because removeOwned can call observers, and one of them may have
    // changed the tree meanwhile.
    if (Node* node = root.findChild(n.c_str())) removeOwned(&root, node, n);
  }
}

// A node of this owner goes with its whole subtree, even parts added by others. For a node of
// another owner the search continues below it: with "Dgn" foreign and "Dgn/Inner" owned, only
// "Dgn/Inner" is removed.
void StatusDb::Owner::removeOwned(Node* parent, Node* node, const std::string& path) {
  if (node->getOwner() == this) {
    // False for a mirror's ownOwner_, so a removal that came in over the channel is not sent back.
    if (publish_) {
      rdr::FramedOutStream& os = db_->channel_->writeMsg(db_->remName_.c_str());
      os.writeString8(path.c_str());
      os.endMsg(true);
    }
    parent->removeChild(node);
    if (publish_) db_->notifyChanged();
    return;
  }
  std::vector<std::string> names;
  for (const auto& c : node->children()) names.emplace_back(c->getName());
  for (const std::string& n : names) {
    if (Node* child = node->findChild(n.c_str())) removeOwned(node, child, path + "/" + n);
  }
}

// StatusDb

StatusDb::StatusDb(const char* name, io::MsgIpc* channel, bool mirror)
    : channel_(channel),
      addName_(plat::String::format("status%sDbAdd", name)),
      remName_(plat::String::format("status%sDbRem", name)),
      notifyName_(plat::String::format("status%sDbNotify", name)),
      root_(name, 0, nullptr),
      ownOwner_(this, false) {
  if (!mirror) return;
  // Kept so that the destructor can unregister this reader.
  ipc = channel;
  channel->addReader(addName_.c_str(), this);
  channel->addReader(remName_.c_str(), this);
  channel->addReader(notifyName_.c_str(), this);
}

StatusDb::~StatusDb() {
  try {
    ownOwner_.clear();
  } catch (plat::Exception& e) {
    vlog.error("%s", e.str());
  }
  if (ipc) ipc->removeReader(this);
  ipc = nullptr;
}

StatusDb::Node* StatusDb::findNode(const char* path) const {
  Node* node = const_cast<Node*>(&root_);
  if (!path || !*path) return node;
  const char* p = path;
  for (;;) {
    const char* slash = std::strchr(p, '/');
    std::string part = slash ? std::string(p, size_t(slash - p)) : std::string(p);
    // Empty parts are not skipped: "Dgn//Enc", "/Dgn" and "Dgn/" all find nothing.
    if (part.empty()) return nullptr;
    node = node->findChild(part.c_str());
    if (!node || !slash) return node;
    p = slash + 1;
  }
}

void StatusDb::registerObserver(Observer* observer, bool add) {
  if (add)
    observers_.insert(observer);
  else
    observers_.erase(observer);
}

void StatusDb::callObservers() {
  // Cleared before the calls, so a change that an observer leaves pending during them is not lost.
  changePending_ = false;
  // A copy: an observer may register or leave.
  std::set<Observer*> copy = observers_;
  // The lookup in the live set skips an observer that left during this round and may no longer
  // exist.
  for (Observer* o : copy)
    if (observers_.count(o)) o->statusDbChanged(this);
}

// While notifications are off, several changes collapse into one flag and later cause one call.
void StatusDb::notifyChanged() {
  if (notifyOn_)
    callObservers();
  else
    changePending_ = true;
}

void StatusDb::enableNotify(bool on) {
  notifyOn_ = on;
  rdr::FramedOutStream& os = channel_->writeMsg(notifyName_.c_str());
  os.writeU8(on ? 1 : 0);
  os.endMsg(true);
}

void StatusDb::sendAdd(const char* parentPath, const Node* node) {
  rdr::FramedOutStream& os = channel_->writeMsg(addName_.c_str());
  os.writeString8(parentPath ? parentPath : "");
  writeNode(os, *node);
  os.endMsg(true);
}

void StatusDb::sendAll() {
  // The mirror replaces nodes of the same name, so sending everything again creates no duplicates.
  for (const auto& c : root_.children()) sendAdd("", c.get());
}

// readNode must read the same sequence: name, order, attribute count and pairs, child count, then
// each child in this form. Values are cut to kMaxValue, the limit the reader applies too.
void StatusDb::writeNode(rdr::OutStream& os, const Node& node) {
  os.writeString8(node.getName());
  os.writeU32(node.getOrder());
  os.writeU16(uint16_t(node.attributes().size()));
  for (const auto& [name, value] : node.attributes()) {
    os.writeString8(name.c_str());
    os.writeString32(value.c_str(), kMaxValue);
  }
  os.writeU16(uint16_t(node.children().size()));
  for (const auto& c : node.children()) writeNode(os, *c);
}

std::unique_ptr<StatusDb::Node> StatusDb::readNode(rdr::InStream& is, Owner* owner) {
  plat::String name = is.readString8(true);
  uint32_t order = is.readU32();
  auto node = std::make_unique<Node>(name.c_str(), order, owner);
  unsigned attrs = is.readU16();
  for (unsigned i = 0; i < attrs; i++) {
    plat::String attr = is.readString8(true);
    plat::String value = is.readString(kMaxValue, true);
    node->setAttr(attr.c_str(), value.c_str());
  }
  unsigned children = is.readU16();
  // Appended without sorting, since the sender writes its children in their sorted order.
  for (unsigned i = 0; i < children; i++) node->children_.push_back(readNode(is, owner));
  return node;
}

bool StatusDb::readMsg(const char* name, rdr::InStream& in, io::MsgIpc*) {
  if (std::strcmp(addName_.c_str(), name) == 0) {
    plat::String parentPath = in.readString8(true);
    // Read completely before the parent is looked up, so the message is consumed even when its
    // node is dropped.
    std::unique_ptr<Node> node = readNode(in, &ownOwner_);
    Node* parent = findNode(parentPath.c_str());
    if (!parent) return true;
    if (!acceptNode(*node)) {
      vlog.error("%s: refused node %s", addName_.c_str(), node->getName());
      return true;
    }
    parent->insert(std::move(node));
    notifyChanged();
  } else if (std::strcmp(remName_.c_str(), name) == 0) {
    plat::String path = in.readString8(true);
    // Nodes received by a mirror all carry ownOwner_, so the one named by the path is removed
    // directly.
    ownOwner_.removeNode(path.c_str());
    notifyChanged();
  } else if (std::strcmp(notifyName_.c_str(), name) == 0) {
    notifyOn_ = in.readU8() != 0;
    // Calls the observers only if something changed while notifications were off.
    if (notifyOn_ && changePending_) callObservers();
  }
  return true;
}

}  // namespace score
