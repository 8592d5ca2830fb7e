#pragma once

#include <algorithm>
#include <cstdint>
#include <list>
#include <memory>

#include "agent/stat/StatTable.h"
#include "baselib/lang/pack/TimeCount.h"

namespace korvex::agent::stat::detail {

/// Takes the period's records out of `period` (a fresh() map in their place) and sends them in
/// packs of at most Pack::MAX_RECORDS each, as the record block cannot count more; fill(pack)
/// sets what else the pack carries. Records in order; nothing for an empty table.
template <class Pack, class Map, class Fresh, class Fill>
void SendPeriod(PeriodMap<Map>& period, Fresh&& fresh, int64_t now, PackSink& sink, Fill&& fill) {
  auto table = period.Take(std::forward<Fresh>(fresh));
  if (table == nullptr) return;
  using Rec = typename Pack::RecordPtr::element_type;
  std::list<std::shared_ptr<Rec>> chunk;
  auto flush = [&] {
    auto p = std::make_shared<Pack>();
    fill(*p);
    p->SetRecordsList(chunk);
    p->Time = now;
    (void)sink.Send(std::move(p));  // a full send queue refuses it
    chunk.clear();
  };
  table->Visit([](int64_t) {},
               [&](const auto& e) {
                 if (auto r = e.GetValue()) chunk.push_back(std::move(r));
                 if (static_cast<int64_t>(chunk.size()) == Pack::MAX_RECORDS) flush();
               });
  if (!chunk.empty()) flush();
}

/// One timed execution into a SQL or call record: counts, sums, the square sum, the extremes
/// and the last service.
template <class Rec>
void AddTime(Rec& r, int32_t time, bool isErr, int32_t service) {
  using korvex::baselib::lang::pack::detail::AddTo;
  AddTo(r.CountTotal, 1);
  AddTo(r.TimeSum, static_cast<int64_t>(time));
  AddTo(r.TimeStd, static_cast<int64_t>(time) * time);
  r.TimeMin = std::min(r.TimeMin, time);
  r.TimeMax = std::max(r.TimeMax, time);
  if (isErr) AddTo(r.CountError, 1);
  r.Service = service;
}

}  // namespace korvex::agent::stat::detail
