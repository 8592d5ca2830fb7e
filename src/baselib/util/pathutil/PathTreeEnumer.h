#pragma once

#include <any>
#include <cstdint>

#include "baselib/util/pathutil/ENTRY.h"
#include "baselib/util/pathutil/PathTreeEnumeration.h"
#include "baselib/util/pathutil/pathutil.h"

namespace korvex::baselib::util::pathutil {

// Pre-order walk over the nodes of a tree. Yields, by Type, each node's segments
// (std::vector<std::string>), its value (as stored), or the node (const ENTRY*).
class PathTreeEnumer : public PathTreeEnumeration {
 public:
  PathTreeEnumer(const ENTRY* entry, int64_t type) : entry_(entry), Type(type) {}

  bool HasMoreElements() const override { return entry_ != nullptr; }
  std::any NextElement(const ENTRY* top) override;

 private:
  const ENTRY* entry_;

 public:
  int64_t Type;
};

}  // namespace korvex::baselib::util::pathutil
