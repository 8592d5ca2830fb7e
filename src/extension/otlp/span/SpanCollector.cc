/*
 * Routes each span to the tree of its trace, making the tree when the trace is new, and hands out
 * the subtree below a transaction's span. A tree emptied that way leaves the map and may wait as a
 * spare for a later trace, while a tree pushed out by the maximum is destroyed.
 */
#include "extension/otlp/span/SpanCollector.h"

#include <string>
#include <utility>

#include "baselib/util/stringutil/stringutil.h"
#include "extension/otlp/span/span.h"

namespace korvex::extension::otlp::span {

using korvex::baselib::util::stringutil::TrimSpace;

namespace {
// Emptied trees kept with their room for the next traces: enough for the traces of a request
// as exporters batch them, each tree keeping at most a few KiB.
constexpr size_t kSpareTrees = 64;
}  // namespace

SpanCollector::SpanCollector() { entry_.SetMax(DEFAULT_TRACE_SIZE); }

const TraceTree* SpanCollector::Tree(std::string_view traceID) const {
  return entry_.Get(traceID).get();
}

TraceTree& SpanCollector::TreeOf(std::string_view traceID) {
  if (const auto& tree = entry_.Get(traceID)) return *tree;
  std::unique_ptr<TraceTree> tree;
  if (spare_.empty()) {
    tree = std::make_unique<TraceTree>(std::string(traceID));
  } else {
    tree = std::move(spare_.back());
    spare_.pop_back();
    // The new id must be set before the tree enters the map, which reads its key from the tree.
    tree->Reuse(traceID);
  }
  // Moving the pointer into the map does not move the tree, so this reference stays good.
  TraceTree& out = *tree;
  (void)entry_.Put(std::move(tree));
  return out;
}

int64_t SpanCollector::Spans() const {
  int64_t n = 0;
  entry_.ForEach([&](const std::unique_ptr<TraceTree>& t) { n += t->Size(); });
  return n;
}

void SpanCollector::Put(std::string_view traceID, std::shared_ptr<Node> node) {
  TreeOf(traceID).Put(std::move(node));
}

void SpanCollector::PutRoot(std::string_view traceID, std::shared_ptr<Node> node) {
  TreeOf(traceID).PutRoot(std::move(node));
}

std::vector<std::shared_ptr<Node>> SpanCollector::GetAndClear(std::string_view traceID,
                                                              std::string_view rootID) {
  traceID = TrimSpace(traceID);
  if (traceID.empty() || TrimSpace(rootID).empty()) return {};
  TraceTree* tree = entry_.Get(traceID).get();
  if (tree == nullptr) return {};
  auto out = tree->GetAndClear(rootID);
  if (tree->Size() == 0) {
    // No span is left by now; clearing lets maps that grew large give their room back before the
    // tree waits as a spare.
    tree->Clear();
    std::unique_ptr<TraceTree> emptied = entry_.Remove(traceID);
    if (spare_.size() < kSpareTrees) spare_.push_back(std::move(emptied));
  }
  return out;
}

}  // namespace korvex::extension::otlp::span
