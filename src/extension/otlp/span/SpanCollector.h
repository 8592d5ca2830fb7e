#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "extension/otlp/span/IdMap.h"
#include "extension/otlp/span/Node.h"
#include "extension/otlp/span/TraceTree.h"

namespace korvex::extension::otlp::span {

/// The trace trees by trace id, oldest first; at its maximum a new trace pushes out the tree
/// made first, with all its spans. Used by the trace worker; SetMax from any thread.
class SpanCollector {
 public:
  SpanCollector();

  void Put(std::string_view traceID, std::shared_ptr<Node> node);
  void PutRoot(std::string_view traceID, std::shared_ptr<Node> node);
  /// The root's subtree (TraceTree::GetAndClear); a tree left empty is dropped. Empty when
  /// either id is blank or the trace is not held.
  std::vector<std::shared_ptr<Node>> GetAndClear(std::string_view traceID, std::string_view rootID);

  /// Takes effect at the next new trace; 0 or less: no bound.
  void SetMax(int64_t max) { entry_.SetMax(max); }
  int64_t Size() const { return entry_.Size(); }
  /// The spans the trees hold, waiting for their transaction's span.
  int64_t Spans() const;
  /// The trace's tree, or null; valid until the collector changes.
  const TraceTree* Tree(std::string_view traceID) const;

 private:
  static std::string_view IdOf(const TraceTree& t) { return t.TraceID(); }
  TraceTree& TreeOf(std::string_view traceID);

  // The collector alone owns its trees, so an emptied one can serve another trace.
  IdMap<TraceTree, &SpanCollector::IdOf, std::unique_ptr<TraceTree>> entry_;
  // Emptied trees, kept with their room for the next new traces.
  std::vector<std::unique_ptr<TraceTree>> spare_;
};

}  // namespace korvex::extension::otlp::span
