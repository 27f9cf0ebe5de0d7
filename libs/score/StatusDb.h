// A tree of named status nodes that the server publishes to its user
// interface. Every change goes out at once on the channel as the database's
// Add, Remove and Notify messages ("status<name>DbAdd", "...DbRem",
// "...DbNotify"); the user interface keeps a mirror built by this class.
//
// Modules add nodes through their own Owner, so that everything a module
// published goes (with Remove messages) when the module goes.
//
// Only a mirror reads the channel: the server's own databases never take
// nodes from the user-interface process, which may belong to another,
// unprivileged user. Main thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kqcore/base/io/MsgIpc.h"
#include "kqcore/base/plat/NonCopyable.h"
#include "kqcore/base/plat/String.h"

namespace rdr {
class InStream;
class OutStream;
}  // namespace rdr

namespace score {

class StatusDb : public io::MsgIpc::Reader, private plat::NonCopyable {
 public:
  // Longest attribute value on the wire.
  static constexpr int kMaxValue = 10000;

  class Owner;

  class Observer {
   public:
    virtual ~Observer() = default;
    virtual void statusDbChanged(StatusDb* db) = 0;
  };

  class Node : private plat::NonCopyable {
   public:
    // Attribute names sort in byte order.
    using Attributes = std::map<std::string, std::string>;
    using Children = std::vector<std::unique_ptr<Node>>;

    Node(const char* name, uint32_t order, Owner* owner);

    // Without replace an existing child of that name is returned as it is.
    // Otherwise a new empty child (owner null: this node's owner) replaces
    // any same-named one and goes before the first child whose order is
    // equal or greater.
    Node* addChild(const char* name, uint32_t order, Owner* owner, bool replace);
    Node* findChild(const char* name) const;
    // Drops the child with its subtree; false when it is not a child.
    bool removeChild(const Node* child);

    void setAttr(const char* name, const char* value);
    // Null when absent.
    const char* getAttr(const char* name) const;
    void setText(const char* text) { setAttr("text", text); }
    void setTextf(const char* format, ...) __attribute__((format(printf, 2, 3)));

    const char* getName() const noexcept { return name_.c_str(); }
    uint32_t getOrder() const noexcept { return order_; }
    Owner* getOwner() const noexcept { return owner_; }
    const Attributes& attributes() const noexcept { return attributes_; }
    const Children& children() const noexcept { return children_; }

   private:
    friend class StatusDb;
    // Puts `child` in by the addChild rules (replacing a same-named one).
    Node* insert(std::unique_ptr<Node> child);

    plat::String name_;
    uint32_t order_;
    Owner* owner_;
    Attributes attributes_;
    Children children_;
  };

  // A node just added, to be filled and then published.
  struct Added {
    Node* node;
    std::string parentPath;
    StatusDb* db;
    // The Add message, then notifyChanged.
    void publish() const;
  };

  class Owner : private plat::NonCopyable {
   public:
    explicit Owner(StatusDb* db, bool publish = true) : db_(db), publish_(publish) {}
    // Removes everything this owner added.
    ~Owner();

    // The parent must exist: plat::Exception otherwise.
    Added addNode(const char* path, uint32_t order, bool replace);
    // What this owner added at `path` (the node, or its nodes below it).
    void removeNode(const char* path);
    // What this owner added anywhere.
    void clear();

    StatusDb* getDb() const noexcept { return db_; }

   private:
    void removeOwned(Node* parent, Node* node, const std::string& path);

    StatusDb* db_;
    bool publish_;
  };

  // mirror: the receiving end, which builds its tree from the channel.
  StatusDb(const char* name, io::MsgIpc* channel, bool mirror);
  ~StatusDb() override;

  // Path: node names below the root joined with "/"; "" is the root.
  Node* findNode(const char* path) const;
  void registerObserver(Observer* observer, bool add);
  void notifyChanged();
  void enableNotify(bool on);
  void sendAdd(const char* parentPath, const Node* node);
  // One Add per top-level node, for a user interface that just connected.
  void sendAll();

  const char* getName() const noexcept { return root_.getName(); }
  Node& root() noexcept { return root_; }
  const Node& root() const noexcept { return root_; }
  bool notificationsOn() const noexcept { return notifyOn_; }
  bool changePending() const noexcept { return changePending_; }

  static void writeNode(rdr::OutStream& os, const Node& node);
  // The node and its subtree, all owned by `owner`.
  static std::unique_ptr<Node> readNode(rdr::InStream& is, Owner* owner);

  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc* ipc) override;

 protected:
  // A mirror stores a received node only when this accepts it.
  virtual bool acceptNode(const Node& /*node*/) const { return true; }

 private:
  void callObservers();

  io::MsgIpc* channel_;
  plat::String addName_, remName_, notifyName_;
  std::set<Observer*> observers_;
  bool notifyOn_ = true;
  bool changePending_ = false;
  Node root_;
  Owner ownOwner_;
};

// "a/b/c" into "a/b" and "c"; "c" into "" and "c".
void splitStatusPath(const char* path, std::string& parent, std::string& leaf);

}  // namespace score
