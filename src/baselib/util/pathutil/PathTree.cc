/*
 * Stores values under paths cut at "/", as a tree whose nodes link to their first child, next
 * sibling and parent. Insertion follows equal segments as far as they exist and then hangs on a
 * chain of new nodes; a search follows the same links but lets "*" match. Both rely on sibling
 * order: "*" stays last, so an exact segment is met first. Enumerators hold plain pointers into
 * the tree, so the tree must outlive them.
 */
#include "baselib/util/pathutil/PathTree.h"

#include <algorithm>

#include "baselib/util/pathutil/pathutil.h"

namespace korvex::baselib::util::pathutil {

namespace {

// Keeps empty segments: "/a/" gives "", "a", "".
std::vector<std::string> SplitSlash(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.emplace_back(path.substr(start));
      return out;
    }
    out.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

}  // namespace

std::vector<std::string> ENTRY::Path(const ENTRY* top) const {
  std::vector<std::string> out;
  for (const ENTRY* e = this; e != nullptr && e != top; e = e->parent_) out.push_back(e->node_);
  // The climb collected the segments from the bottom up.
  std::reverse(out.begin(), out.end());
  return out;
}

std::any PathTreeEnumer::NextElement(const ENTRY* top) {
  // The cursor moves on before the current node is yielded: down to the child, else to the right
  // sibling of the nearest node on the way up, itself included, that has one. Reaching `top`
  // leaves it null, which ends the walk.
  const ENTRY* current = entry_;
  if (current == nullptr) return {};
  if (current->Child() != nullptr) {
    entry_ = current->Child();
  } else {
    entry_ = nullptr;
    for (const ENTRY* e = current; e != nullptr && e != top; e = e->Parent()) {
      if (e->Right() != nullptr) {
        entry_ = e->Right();
        break;
      }
    }
  }
  switch (Type) {
    case PATHTREE_TYPE_PATHS:
      return current->Path(top);
    case PATHTREE_TYPE_VALUES:
      // Nodes without a value yield an empty any too, so HasMoreElements tells the end, not an
      // empty result.
      return current->Value();
    default:
      return current;
  }
}

PathTree::PathTree() {
  // Made without NewEntry, so the root is not counted in Size.
  nodes_.push_back(std::make_unique<ENTRY>("", nullptr));
  top_ = nodes_.back().get();
}

ENTRY* PathTree::NewEntry(std::string node, ENTRY* parent) {
  // Each node has its own allocation, so growing the vector leaves pointers to nodes valid.
  nodes_.push_back(std::make_unique<ENTRY>(std::move(node), parent));
  count_.fetch_add(1, std::memory_order_relaxed);
  return nodes_.back().get();
}

// From a node just made: one new child per remaining segment, then the value at the last.
std::any PathTree::Extend(ENTRY* node, PATH& path, std::any value) {
  while (path.HasChild()) {
    ++path.Level;
    ENTRY* child = NewEntry(path.Node(), node);
    node->child_ = child;
    node = child;
  }
  node->value_ = std::move(value);
  return {};
}

std::any PathTree::Insert(std::string_view path, std::any value) {
  if (path.empty()) return {};
  return InsertArray(SplitSlash(path), std::move(value));
}

std::any PathTree::InsertArray(const std::vector<std::string>& segments, std::any value) {
  // A path needs two segments, so "abc" is refused while "/" gives "" and "" and is stored.
  if (segments.size() <= 1 || !value.has_value()) return {};
  std::lock_guard lock(lock_);
  PATH path{segments, 0};

  if (top_->child_ == nullptr) {
    top_->child_ = NewEntry(path.Node(), top_);
    return Extend(top_->child_, path, std::move(value));
  }
  ENTRY* cur = top_->child_;
  while (true) {
    // Exact comparison: a "*" in the tree matches only a "*" being inserted.
    if (cur->node_ == path.Node()) {
      if (!path.HasChild()) {
        std::any old = std::move(cur->value_);
        cur->value_ = std::move(value);
        return old;
      }
      ++path.Level;
      if (cur->child_ != nullptr) {
        cur = cur->child_;
        continue;
      }
      cur->child_ = NewEntry(path.Node(), cur);
      return Extend(cur->child_, path, std::move(value));
    }
    if (cur->right_ != nullptr) {
      cur = cur->right_;
      continue;
    }
    // No sibling matched and `cur` is the last one. A new "*" goes behind it; anything else goes
    // in front, which keeps an existing "*" last.
    ENTRY* parent = cur->parent_;
    ENTRY* made = NewEntry(path.Node(), parent);
    if (made->node_ == "*") {
      cur->right_ = made;
    } else {
      made->right_ = parent->child_;
      parent->child_ = made;
    }
    return Extend(made, path, std::move(value));
  }
}

std::any PathTree::Find(std::string_view path) const {
  if (path.empty()) return {};
  return FindArray(SplitSlash(path));
}

std::any PathTree::FindArray(const std::vector<std::string>& segments) const {
  if (segments.empty()) return {};
  PATH path{segments, 0};
  const ENTRY* node = top_->child_;
  // The first sibling that includes a segment is never left again, even if the search fails
  // deeper down.
  while (node != nullptr) {
    if (!node->Include(path.Node())) {
      node = node->right_;
      continue;
    }
    // An inner node reached here may hold no value: after inserting just "/a/b", finding "/a"
    // gives empty.
    if (!path.HasChild()) return node->value_;
    ++path.Level;
    node = node->child_;
  }
  return {};
}

PathTreeEnumer PathTree::Paths() const { return PathTreeEnumer(top_->child_, PATHTREE_TYPE_PATHS); }
PathTreeEnumer PathTree::Values() const {
  return PathTreeEnumer(top_->child_, PATHTREE_TYPE_VALUES);
}
PathTreeEnumer PathTree::Entries() const {
  return PathTreeEnumer(top_->child_, PATHTREE_TYPE_ENTRIES);
}

}  // namespace korvex::baselib::util::pathutil
