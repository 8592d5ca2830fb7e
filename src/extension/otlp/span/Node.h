#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <string>

namespace korvex::extension::otlp::span {

/// One span in a trace tree. A node owns its first child and its next sibling; Parent and Tail
/// point back into the same tree. Only the tree that holds a node changes its links, and a node
/// leaves a tree without links, except those among the nodes a detachment returns.
struct Node {
  Node() = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  /// Frees the chains below iteratively, so a deep or wide subtree never recurses.
  ~Node();

  std::string PID;  // parent span id, 16 hex digits, or empty
  std::string ID;   // span id, 16 hex digits, or empty for an all-zero id
  int32_t PStepID = -1;
  int32_t StepID = -1;
  Node* Parent = nullptr;
  std::shared_ptr<Node> Child;
  std::shared_ptr<Node> Next;
  Node* Tail = nullptr;
  // In a tree's span map; set and cleared by that tree alone.
  bool InTree = false;
  std::any Data;
  int32_t Count = 0;
  uint64_t StartTimestamp = 0;
  uint64_t EndTimestamp = 0;
};

}  // namespace korvex::extension::otlp::span
