/*
 * Builds an open-metric sample, moves it to and from its byte form and prints it. Write and Read
 * must keep the same field order, as only the order tells the fields apart.
 */
#include "baselib/lang/pack/open/Zemtra.h"

#include <algorithm>
#include <cstdio>

#include "baselib/lang/pack/open/open.h"
#include "baselib/util/dateutil/dateutil.h"

namespace korvex::baselib::lang::pack::open {

namespace {
constexpr uint8_t RECORD_VERSION = 0;
}  // namespace

Zemtra NewZemtraWithLabel(std::string metric, int64_t timestamp, double value,
                          std::vector<Label> labels) {
  Zemtra z;
  z.Metric = std::move(metric);
  z.timestamp = timestamp;
  z.val = value;
  z.label = std::move(labels);
  return z;
}

void Zemtra::Write(io::DataOutputX& out) const {
  // With 300 labels n is 255, so the cast to one byte loses nothing and the loop writes as many
  // labels as the count announces.
  const auto n = static_cast<size_t>(std::min<int64_t>(std::ssize(label), MAX_LABELS));
  out.WriteByte(RECORD_VERSION).WriteText(Metric).WriteByte(static_cast<uint8_t>(n));
  for (size_t i = 0; i < n; ++i) label[i].Write(out);
  out.WriteLong(timestamp).WriteDouble(val);
}

Zemtra& Zemtra::Read(io::DataInputX& in) {
  (void)in.ReadByte();
  Metric = in.ReadText();
  // One byte bounds the loop; nothing is sized from it.
  if (const int n = in.ReadByte(); n > 0) {
    // Labels gather in a local list, so input that ends midway raises with the old labels still in
    // place, though Metric has changed by then.
    std::vector<Label> read;
    for (int i = 0; i < n; ++i) read.push_back(Label::ReadStatic(in));
    label = std::move(read);
  }
  timestamp = in.ReadLong();
  val = in.ReadDouble();
  return *this;
}

std::string Zemtra::String() const {
  std::string s = Metric + " {";
  for (size_t i = 0; i < label.size(); ++i) {
    if (i > 0) s += ',';
    s += label[i].String();
  }
  char v[64];
  // Fixed notation with six decimals: 0.25 prints as 0.250000.
  std::snprintf(v, sizeof v, "%.6f", val);
  return s + "} " + korvex::baselib::util::dateutil::TimeStamp(timestamp) + " value: " + v;
}

}  // namespace korvex::baselib::lang::pack::open
