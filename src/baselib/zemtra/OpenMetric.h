#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "baselib/lang/pack/Pack.h"
#include "baselib/lang/pack/ZemtraHelpPack.h"
#include "baselib/lang/pack/ZemtraPack.h"
#include "baselib/lang/pack/open/Label.h"
#include "baselib/lang/pack/open/Zemtra.h"
#include "baselib/lang/pack/open/ZemtraHelp.h"

namespace korvex::baselib::zemtra {

namespace open = korvex::baselib::lang::pack::open;

/// Collects the open-metric samples and help records of one batch and hands them out as a help
/// pack, then a sample pack. Default labels are appended to every sample added while they are in
/// force. A plain value with one owner thread.
class OpenMetric {
 public:
  using SendFn = std::function<void(std::shared_ptr<korvex::baselib::lang::pack::Pack>)>;

  /// A new help record with the properties "help" and "type".
  void AddHelp(std::string metric, std::string help, std::string type);
  void AddHelpObject(open::ZemtraHelp help) { helps_.push_back(std::move(help)); }
  /// Appends copies of the default labels to the sample's own, then the sample to the batch.
  void AddMetric(open::Zemtra sample);
  /// The samples added from here to the next mark come from one OTLP data point: the sample
  /// pack that holds the first of them carries the point (ZemtraPack::Points).
  void MarkPoint() { points_.push_back(metrics_.size()); }
  void AddDefaultLabel(std::string key, std::string value) {
    labels_.emplace_back(std::move(key), std::move(value));
  }
  void SetDefaultLabels(const std::vector<open::Label>& labels) {
    labels_.insert(labels_.end(), labels.begin(), labels.end());
  }
  /// The default labels held so far; a copy of the given list takes their place.
  std::vector<open::Label> ResetDefaultLabels(std::vector<open::Label> labels);

  /// The help records taken out, as one pack (time 0), nothing sent.
  std::shared_ptr<korvex::baselib::lang::pack::ZemtraHelpPack> GetZemtraHelpPack();
  /// The samples and their points taken out, as one pack (time 0), nothing sent.
  std::shared_ptr<korvex::baselib::lang::pack::ZemtraPack> GetZemtraPack();
  std::vector<open::ZemtraHelp> resetZemtraHelp();
  std::vector<open::Zemtra> resetZemtra();

  /// sendZemtraHelpPack, then sendZemtraPack, with the same time.
  void Send(int64_t time, const SendFn& send);
  /// The help records in packs stamped with the time, then emptied: one pack even when there are
  /// none, and as many as the 16-bit record count needs when there are more.
  void sendZemtraHelpPack(int64_t time, const SendFn& send);
  /// The same for the samples.
  void sendZemtraPack(int64_t time, const SendFn& send);

  size_t HelpCount() const { return helps_.size(); }
  size_t DefaultLabelCount() const { return labels_.size(); }
  size_t MetricCount() const { return metrics_.size(); }

 private:
  std::vector<open::ZemtraHelp> helps_;
  std::vector<open::Zemtra> metrics_;
  std::vector<size_t> points_;  // the index in metrics_ of each point's first sample, ascending
  std::vector<open::Label> labels_;
};

}  // namespace korvex::baselib::zemtra
