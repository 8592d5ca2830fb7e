#pragma once

#include <any>
#include <string>
#include <string_view>
#include <vector>

namespace korvex::baselib::util::pathutil {

class PathTree;

// One node of a PathTree. Siblings keep each segment once, and a "*" node is always the last
// sibling, so a search meets exact segments before the wildcard.
class ENTRY {
 public:
  explicit ENTRY(std::string node, ENTRY* parent) : node_(std::move(node)), parent_(parent) {}
  ENTRY(const ENTRY&) = delete;
  ENTRY& operator=(const ENTRY&) = delete;

  // "*" covers any one non-empty segment; anything else only itself.
  bool Include(std::string_view segment) const {
    return (node_ == "*" && !segment.empty()) || node_ == segment;
  }
  // Empty (no value) on nodes at which nothing was inserted.
  const std::any& Value() const { return value_; }
  const std::string& Node() const { return node_; }
  // Segments from just below `top` down to this node. With a null `top` the climb includes the
  // root's empty segment.
  std::vector<std::string> Path(const ENTRY* top) const;

  const ENTRY* Right() const { return right_; }
  const ENTRY* Child() const { return child_; }
  const ENTRY* Parent() const { return parent_; }

 private:
  friend class PathTree;

  std::string node_;
  std::any value_;
  ENTRY* right_ = nullptr;
  ENTRY* child_ = nullptr;
  ENTRY* parent_ = nullptr;
};

}  // namespace korvex::baselib::util::pathutil
