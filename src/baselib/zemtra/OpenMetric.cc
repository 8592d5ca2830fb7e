/*
 * Gathers the help records and samples of a batch in vectors and moves them out into packs, which
 * leaves the vectors empty and the default labels in place. Send hands out the help records first,
 * then the samples, and both go through SendInPacks, which cuts a long list. The marks in points_
 * are indexes into metrics_, so the two are emptied together.
 */
#include "baselib/zemtra/OpenMetric.h"

#include <algorithm>
#include <utility>

#include "baselib/lang/pack/open/open.h"

namespace korvex::baselib::zemtra {

namespace pack = korvex::baselib::lang::pack;

namespace {
// The list in packs of at most MAX_RECORDS records, so every count fits; one pack when empty.
// stamp(pack, from, to) sees the indexes of the pack's records in the list.
template <class P, class Record, class Stamp>
void SendInPacks(std::vector<Record>&& list, int64_t time, const OpenMetric::SendFn& send,
                 Stamp stamp) {
  // Takes the records by value and moves them into the pack, so their number must be read before
  // the move.
  auto emit = [&](std::vector<Record> part, size_t from) {
    auto p = std::make_shared<P>();
    const size_t to = from + part.size();
    p->SetRecords(std::move(part));
    p->Time = time;
    stamp(*p, from, to);
    send(std::move(p));
  };
  const size_t step = static_cast<size_t>(open::MAX_RECORDS);
  if (list.size() <= step) return emit(std::move(list), 0);  // the usual batch: no second vector
  // MAX_RECORDS + 1 records give one full pack and a second pack with a single record.
  for (size_t from = 0; from < list.size(); from += step) {
    const size_t to = std::min(list.size(), from + step);
    emit(std::vector<Record>(std::make_move_iterator(list.begin() + static_cast<ptrdiff_t>(from)),
                             std::make_move_iterator(list.begin() + static_cast<ptrdiff_t>(to))),
         from);
  }
}

// The points whose first sample is in [from, to).
int32_t PointsIn(const std::vector<size_t>& points, size_t from, size_t to) {
  // Both searches need ascending indexes. With points 0, 2, 5 and the range [2, 5) they find
  // positions 2 and 1, so one point is counted; a point whose samples run on into the next pack is
  // not counted there again.
  return static_cast<int32_t>(std::lower_bound(points.begin(), points.end(), to) -
                              std::lower_bound(points.begin(), points.end(), from));
}
}  // namespace

void OpenMetric::AddHelp(std::string metric, std::string help, std::string type) {
  open::ZemtraHelp h;
  h.Metric = std::move(metric);
  h.Put("help", std::move(help));
  h.Put("type", std::move(type));
  helps_.push_back(std::move(h));
}

void OpenMetric::AddMetric(open::Zemtra sample) {
  // The defaults are copied in now, behind the sample's own labels, so a later change of the
  // defaults does not reach samples already held.
  sample.label.insert(sample.label.end(), labels_.begin(), labels_.end());
  metrics_.push_back(std::move(sample));
}

std::vector<open::Label> OpenMetric::ResetDefaultLabels(std::vector<open::Label> labels) {
  std::vector<open::Label> old = std::move(labels_);
  labels_ = std::move(labels);
  return old;
}

std::shared_ptr<pack::ZemtraHelpPack> OpenMetric::GetZemtraHelpPack() {
  auto p = std::make_shared<pack::ZemtraHelpPack>();
  p->SetRecords(resetZemtraHelp());
  return p;
}

std::shared_ptr<pack::ZemtraPack> OpenMetric::GetZemtraPack() {
  auto p = std::make_shared<pack::ZemtraPack>();
  // Must come before resetZemtra, which clears the marks.
  p->Points = static_cast<int32_t>(points_.size());
  p->SetRecords(resetZemtra());
  return p;
}

std::vector<open::ZemtraHelp> OpenMetric::resetZemtraHelp() { return std::exchange(helps_, {}); }

std::vector<open::Zemtra> OpenMetric::resetZemtra() {
  // Marks left behind would refer to samples of the next batch.
  points_.clear();
  return std::exchange(metrics_, {});
}

void OpenMetric::Send(int64_t time, const SendFn& send) {
  sendZemtraHelpPack(time, send);
  sendZemtraPack(time, send);
}

void OpenMetric::sendZemtraHelpPack(int64_t time, const SendFn& send) {
  SendInPacks<pack::ZemtraHelpPack>(resetZemtraHelp(), time, send,
                                    [](pack::ZemtraHelpPack&, size_t, size_t) {});
}

void OpenMetric::sendZemtraPack(int64_t time, const SendFn& send) {
  // Taken out before resetZemtra clears them; the stamp below reads this local list for each pack.
  const std::vector<size_t> points = std::move(points_);
  SendInPacks<pack::ZemtraPack>(resetZemtra(), time, send,
                                [&points](pack::ZemtraPack& p, size_t from, size_t to) {
                                  p.Points = PointsIn(points, from, to);
                                });
}

}  // namespace korvex::baselib::zemtra
