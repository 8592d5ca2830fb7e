#pragma once

// Helpers of this package's tests.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/stat/Stats.h"
#include "baselib/lang/pack/StatGeneralPack.h"
#include "test/support/ConfigFixture.h"
#include "test/support/RecordingSink.h"

namespace korvex::agent::stat::stattest {

using korvex::test::support::RecordingSink;
using Route = RecordingSink::Route;
using Columns = std::vector<std::pair<std::string, std::vector<int64_t>>>;

/// A configuration home; Use(text) loads the keys, then makes tables through Make().
class StatFixture : public korvex::test::support::ConfigFixture {
 protected:
  void Use(const char* conf) { (void)Load(conf); }

  /// Every column of a general pack in order, by name, with its values.
  static Columns ColumnsOf(const std::shared_ptr<korvex::agent::data::PackPtr::element_type>& p) {
    auto g = std::dynamic_pointer_cast<korvex::baselib::lang::pack::StatGeneralPack>(p);
    EXPECT_NE(g, nullptr);
    Columns out;
    if (g == nullptr) return out;
    auto table = g->GetDataTable();
    for (const std::string& name : table->KeyArray()) {
      auto list = table->Get(name).Get();
      std::vector<int64_t> values;
      for (int64_t i = 0; i < list->Size(); i++) values.push_back(list->GetLong(i));
      out.emplace_back(name, std::move(values));
    }
    return out;
  }

  RecordingSink sink_;
};

}  // namespace korvex::agent::stat::stattest
