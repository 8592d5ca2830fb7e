#pragma once

// Helpers of the collector tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "agent/trace/IProfileCollector.h"
#include "baselib/lang/step/MethodStepX.h"
#include "baselib/lang/step/step.h"

namespace korvex::agent::trace::tracetest {

namespace step = korvex::baselib::lang::step;

// A method step that took `elapsed` ms and started `start` ms into the transaction; Hash names it
// in the tests.
inline std::shared_ptr<step::MethodStepX> Method(int32_t hash, int32_t elapsed = 0,
                                                 int32_t start = 0) {
  auto st = std::make_shared<step::MethodStepX>();
  st->Hash = hash;
  st->Elapsed = elapsed;
  st->StartTime = start;
  return st;
}

// A step the probe numbered itself.
inline std::shared_ptr<step::MethodStepX> Numbered(int32_t hash, int32_t index, int32_t parent,
                                                   int32_t start = 0) {
  auto st = Method(hash, 0, start);
  st->Index = index;
  st->Parent = parent;
  st->SetTrue(step::FLAG_ALREADY_SET_INDEX);
  return st;
}

inline int32_t HashOf(const StepPtr& st) { return static_cast<const step::MethodStepX&>(*st).Hash; }

inline std::vector<int32_t> Hashes(const StepList& steps) {
  std::vector<int32_t> out;
  for (const auto& st : steps) out.push_back(HashOf(st));
  return out;
}

inline std::vector<int32_t> Indexes(const StepList& steps) {
  std::vector<int32_t> out;
  for (const auto& st : steps) out.push_back(st->GetIndex());
  return out;
}

// Method 1 pushed, method 2 added inside it, method 1 popped, method 3 added, on a chunking
// collector: the pushed step is stored after the step nested in it and numbered before it.
inline void ExpectPushedStepStoredAtItsPop(IProfileCollector& c) {
  auto outer = Method(1);
  c.Push(outer);
  c.Add(Method(2));
  c.Pop(outer);
  c.Add(Method(3));
  const StepList steps = c.GetSteps();
  EXPECT_EQ(Hashes(steps), (std::vector<int32_t>{2, 1, 3}));
  EXPECT_EQ(Indexes(steps), (std::vector<int32_t>{1, 0, 2}));
  std::vector<int32_t> parents;
  for (const auto& st : steps) parents.push_back(st->GetParent());
  EXPECT_EQ(parents, (std::vector<int32_t>{0, -1, -1}));
}

}  // namespace korvex::agent::trace::tracetest
