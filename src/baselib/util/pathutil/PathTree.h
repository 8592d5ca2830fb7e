#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "baselib/util/pathutil/ENTRY.h"
#include "baselib/util/pathutil/PATH.h"
#include "baselib/util/pathutil/PathTreeEnumer.h"

namespace korvex::baselib::util::pathutil {

// A tree of "/"-separated path segments in which the segment "*" stands for any one non-empty
// segment. Insertions are serialised on the tree's mutex; searches, Size and the enumerators take
// no lock, so a tree may be searched by several threads only while no insertion runs.
// A null value is an empty std::any.
class PathTree {
 public:
  PathTree();
  PathTree(const PathTree&) = delete;
  PathTree& operator=(const PathTree&) = delete;

  // Returns the node's previous value. Stores nothing (and returns empty) for the empty text, for a
  // single segment and for an empty value.
  std::any Insert(std::string_view path, std::any value);
  std::any InsertArray(const std::vector<std::string>& segments, std::any value);

  // The value of the pattern that covers the path; empty when none does.
  std::any Find(std::string_view path) const;
  std::any FindArray(const std::vector<std::string>& segments) const;

  int64_t Size() const { return count_.load(std::memory_order_relaxed); }

  // Walk every node below Top in pre-order; pass Top() to NextElement.
  PathTreeEnumer Paths() const;
  PathTreeEnumer Values() const;
  PathTreeEnumer Entries() const;

  const ENTRY* Top() const { return top_; }

 private:
  ENTRY* NewEntry(std::string node, ENTRY* parent);
  std::any Extend(ENTRY* node, PATH& path, std::any value);

  std::vector<std::unique_ptr<ENTRY>> nodes_;  // owns every node, the root first
  ENTRY* top_;
  std::atomic<int64_t> count_{0};
  std::mutex lock_;
};

}  // namespace korvex::baselib::util::pathutil
