#include "extension/otlp/span/SpanCollector.h"

#include <string>
#include <utility>

#include "baselib/util/stringutil/stringutil.h"
#include "extension/otlp/span/span.h"

namespace korvex::extension::otlp::span {

using korvex::baselib::util::stringutil::TrimSpace;

SpanCollector::SpanCollector() { entry_.SetMax(DEFAULT_TRACE_SIZE); }

std::shared_ptr<TraceTree> SpanCollector::Tree(std::string_view traceID) const {
  const auto held = entry_.Get(traceID);
  return held.HasValue() ? held.Get() : nullptr;
}

std::shared_ptr<TraceTree> SpanCollector::TreeOf(std::string_view traceID) {
  if (auto tree = Tree(traceID)) return tree;
  auto tree = std::make_shared<TraceTree>(std::string(traceID));
  (void)entry_.Put(std::string(traceID), tree);
  return tree;
}

void SpanCollector::Put(std::string_view traceID, std::shared_ptr<Node> node) {
  TreeOf(traceID)->Put(std::move(node));
}

void SpanCollector::PutRoot(std::string_view traceID, std::shared_ptr<Node> node) {
  TreeOf(traceID)->PutRoot(std::move(node));
}

std::vector<std::shared_ptr<Node>> SpanCollector::GetAndClear(std::string_view traceID,
                                                              std::string_view rootID) {
  traceID = TrimSpace(traceID);
  if (traceID.empty() || TrimSpace(rootID).empty()) return {};
  const std::shared_ptr<TraceTree> tree = Tree(traceID);
  if (!tree) return {};
  auto out = tree->GetAndClear(rootID);
  if (tree->Size() == 0) {
    tree->Clear();
    (void)entry_.Remove(traceID);
  }
  return out;
}

}  // namespace korvex::extension::otlp::span
