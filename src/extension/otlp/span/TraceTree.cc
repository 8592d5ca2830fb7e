#include "extension/otlp/span/TraceTree.h"

#include <algorithm>
#include <utility>

#include "baselib/util/stringutil/stringutil.h"
#include "extension/otlp/span/span.h"

namespace korvex::extension::otlp::span {

using korvex::baselib::util::stringutil::TrimSpace;

namespace {
// The characters TrimSpace takes away.
bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
}  // namespace

Node::~Node() {
  std::vector<std::shared_ptr<Node>> pending;
  if (Child) pending.push_back(std::move(Child));
  if (Next) pending.push_back(std::move(Next));
  while (!pending.empty()) {
    std::shared_ptr<Node> n = std::move(pending.back());
    pending.pop_back();
    // A node a tree holds keeps its links; no one reads the links of a node out of every tree.
    if (n->InTree) continue;
    if (n->Child) pending.push_back(std::move(n->Child));
    if (n->Next) pending.push_back(std::move(n->Next));
  }
}

void Link(Node& parent, const std::shared_ptr<Node>& child) {
  child->Parent = &parent;
  child->Next.reset();
  if (parent.Tail != nullptr) {
    parent.Tail->Next = child;
  } else {
    parent.Child = child;
  }
  parent.Tail = child.get();
  parent.Count++;
}

TraceTree::TraceTree(std::string traceID) : traceID_(std::move(traceID)) {
  orphansEntry_.SetMax(DEFAULT_SPAN_SIZE);
}

TraceTree::~TraceTree() { Clear(); }

void TraceTree::Clear() {
  // Every linked node is in the span map: unlinked first, each is freed on its own.
  entry_.ForEach([](const std::shared_ptr<Node>& n) {
    n->InTree = false;
    n->Parent = nullptr;
    n->Tail = nullptr;
    n->Child.reset();
    n->Next.reset();
    n->Count = 0;
  });
  orphansEntry_.Clear();
  entry_.Clear();
}

const Node* TraceTree::Top(const Node& node) const {
  const Node* top = &node;
  // The tree is a forest, so this ends; the bound holds even if that were ever broken.
  for (int64_t left = entry_.Size() + 1; top->Parent != nullptr && left > 0; left--) {
    top = top->Parent;
  }
  return top;
}

void TraceTree::RemoveOrphan(const Node& node) { orphansEntry_.RemoveHeld(node); }

void TraceTree::Unlink(Node& node) {
  RemoveOrphan(node);
  Node* parent = node.Parent;
  if (parent == nullptr) return;
  node.Parent = nullptr;
  Node* prev = nullptr;
  for (Node* c = parent->Child.get(); c != nullptr && c != &node; c = c->Next.get()) prev = c;
  std::shared_ptr<Node> rest = std::move(node.Next);
  if (prev == nullptr) {
    parent->Child = std::move(rest);
  } else {
    prev->Next = std::move(rest);
  }
  if (parent->Tail == &node) parent->Tail = prev;
  parent->Count--;
}

void TraceTree::Drop(const std::shared_ptr<Node>& node) {
  node->InTree = false;
  Unlink(*node);
  std::shared_ptr<Node> c = std::move(node->Child);
  node->Tail = nullptr;
  node->Count = 0;
  while (c) {
    std::shared_ptr<Node> next = std::move(c->Next);
    c->Parent = nullptr;
    (void)orphansEntry_.Put(c);
    c = std::move(next);
  }
}

void TraceTree::Enter(const std::shared_ptr<Node>& node) {
  for (std::string* id : {&node->ID, &node->PID}) {
    // Only a blank at either end is trimmed: most ids have none.
    if (id->empty() || (!IsBlank(id->front()) && !IsBlank(id->back()))) continue;
    *id = std::string(TrimSpace(*id));
  }
  if (const std::shared_ptr<Node>& held = entry_.Get(node->ID)) {
    if (held == node) return;
    const std::shared_ptr<Node> old = entry_.Put(node);  // keeps its place
    node->InTree = true;
    Drop(old);
    return;
  }
  if (entry_.Size() >= DEFAULT_SPAN_SIZE) {
    if (const auto oldest = entry_.RemoveFirst()) Drop(oldest);
  }
  (void)entry_.Put(node);
  node->InTree = true;
}

template <class Pick>
void TraceTree::Adopt(Node& parent, Pick&& pick) {
  // Adopting the topmost node above parent would close a cycle.
  if (orphansEntry_.Size() == 0) return;
  const Node* top = Top(parent);
  orphansEntry_.RemoveEach([&](const Node& o) { return &o != top && pick(o); },
                           [&](std::shared_ptr<Node> o) { Link(parent, o); });
}

void TraceTree::Put(std::shared_ptr<Node> node) {
  Enter(node);
  Node* parent = node->PID.empty() ? nullptr : entry_.Get(node->PID).get();
  // A self-parent, or a parent below this node, stays an orphan.
  if (parent != nullptr && Top(*parent) != node.get()) {
    Link(*parent, node);
  } else {
    (void)orphansEntry_.Put(node);
  }
  Adopt(*node, [&](const Node& o) { return o.PID == node->ID; });
}

void TraceTree::PutRoot(std::shared_ptr<Node> node) {
  Enter(node);
  Adopt(*node, [&](const Node& o) { return o.PID == node->ID; });
  const uint64_t from = node->StartTimestamp, to = node->EndTimestamp;
  Adopt(*node, [&](const Node& o) { return o.StartTimestamp >= from && o.StartTimestamp <= to; });
}

std::vector<std::shared_ptr<Node>> TraceTree::GetAndClear(std::string_view rootID) {
  std::vector<std::shared_ptr<Node>> out;
  rootID = TrimSpace(rootID);
  if (rootID.empty()) return out;
  const std::shared_ptr<Node> root = entry_.Remove(rootID);
  if (!root) return out;
  root->InTree = false;
  Unlink(*root);
  root->StepID = -1;
  root->Tail = nullptr;
  root->Count = 0;
  if (!root->Child) return out;

  struct Visit {
    std::shared_ptr<Node> node;
    int32_t parentStep;
  };
  // Every node below the root is in the span map, so this bounds the walk.
  const int64_t bound = entry_.Size();
  out.reserve(static_cast<size_t>(std::min<int64_t>(bound, DEFAULT_CHILD_NODE_MAX + 1)));
  std::vector<Visit> stack;
  stack.reserve(16);
  stack.push_back({std::move(root->Child), -1});
  int32_t count = 0;
  int32_t step = 0;
  while (!stack.empty() && count <= bound) {
    Visit v = std::move(stack.back());
    stack.pop_back();
    Node& n = *v.node;
    n.PStepID = v.parentStep;
    n.InTree = false;
    entry_.RemoveHeld(n);
    count++;
    if (count <= DEFAULT_CHILD_NODE_MAX + 1) {
      n.StepID = step;
      step += 10;
      out.push_back(v.node);
      // The sibling waits below the children: pre-order.
      if (n.Next) stack.push_back({n.Next, v.parentStep});
      if (n.Child) stack.push_back({n.Child, n.StepID});
      continue;
    }
    // A node not returned leaves without links.
    n.Parent = nullptr;
    n.Tail = nullptr;
    n.Count = 0;
    if (n.Next) stack.push_back({std::move(n.Next), v.parentStep});
    if (n.Child) stack.push_back({std::move(n.Child), n.StepID});
  }
  // The nodes above may be gone once the root is let go.
  for (const auto& n : out) n->Parent = nullptr;
  return out;
}

}  // namespace korvex::extension::otlp::span
