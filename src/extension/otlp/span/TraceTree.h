#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "extension/otlp/span/IdMap.h"
#include "extension/otlp/span/Node.h"

namespace korvex::extension::otlp::span {

/// The not-yet-used spans of one trace. Spans are linked below their parent as soon as both are
/// here; a span whose parent is not here waits as an orphan. Used by one thread at a time.
///
/// Parent links come from the peer, so the tree keeps itself a forest: a link that would close a
/// cycle (a self-parent, or adopting an ancestor) is not made, and every walk is bounded by the
/// node count. Every linked node is held in the span map: a node that leaves it (pushed out as
/// the oldest, or replaced by a span with the same id) is unlinked, its children become orphans,
/// so a tree never holds more than DEFAULT_SPAN_SIZE spans.
class TraceTree {
 public:
  explicit TraceTree(std::string traceID);
  ~TraceTree();
  TraceTree(const TraceTree&) = delete;
  TraceTree& operator=(const TraceTree&) = delete;

  /// An ordinary span: linked below its parent when present, else an orphan; then it adopts the
  /// orphans that name it as parent.
  void Put(std::shared_ptr<Node> node);
  /// A transaction's span: never linked to a parent; it adopts the orphans that name it as
  /// parent, then every orphan that starts within its time span, both ends included.
  void PutRoot(std::shared_ptr<Node> node);
  /// Detaches the subtree below rootID: its nodes in pre-order, numbered 0, 10, 20, ... (at most
  /// 1 + DEFAULT_CHILD_NODE_MAX returned; all leave the tree). Empty when rootID is not held.
  std::vector<std::shared_ptr<Node>> GetAndClear(std::string_view rootID);
  void Clear();

  const std::string& TraceID() const { return traceID_; }
  int64_t Size() const { return entry_.Size(); }
  int64_t Orphans() const { return orphansEntry_.Size(); }
  bool Holds(std::string_view id) const { return entry_.Contains(id); }
  bool IsOrphan(std::string_view id) const { return orphansEntry_.Contains(id); }

 private:
  friend class SpanCollector;

  static std::string_view IdOf(const Node& n) { return n.ID; }
  // An empty tree taken again for another trace.
  void Reuse(std::string_view traceID) {
    Clear();
    traceID_.assign(traceID);
  }
  using Map = IdMap<Node, &TraceTree::IdOf>;

  // Puts the trimmed node into the span map; the node it pushes out or replaces leaves the tree.
  void Enter(const std::shared_ptr<Node>& node);
  // The node leaves its parent's child list and the orphans; its children become orphans.
  void Drop(const std::shared_ptr<Node>& node);
  void Unlink(Node& node);
  void RemoveOrphan(const Node& node);
  // Links every orphan for which pick(orphan) holds below parent, then drops them from orphans.
  template <class Pick>
  void Adopt(Node& parent, Pick&& pick);
  // The topmost node above node (node itself when it has no parent).
  const Node* Top(const Node& node) const;

  std::string traceID_;
  Map entry_;
  Map orphansEntry_;
};

/// Links child as parent's last child.
void Link(Node& parent, const std::shared_ptr<Node>& child);

}  // namespace korvex::extension::otlp::span
