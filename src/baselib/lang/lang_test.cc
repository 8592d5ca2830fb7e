/*
 * Checks the event level and status tables against fixed codes and names, then against each other
 * in both directions.
 */
#include "baselib/lang/lang.h"

#include <gtest/gtest.h>

namespace korvex::baselib::lang {
namespace {

TEST(LangTest, EventNameTables) {
  EXPECT_EQ(EventLevelName().count(5), 0u);
  EXPECT_EQ(EventLevelName().at(30), "CRITICAL");
  EXPECT_EQ(EventLevelName().at(0), "NONE");
  EXPECT_EQ(EventLevelValue().at("WARNING"), EVENT_LEVEL_WARNING);
  EXPECT_EQ(EventLevelValue().at("INFO"), 10);
  EXPECT_EQ(EventStatusValue().at("ACKNOWLEDGE"), 8);
  EXPECT_EQ(EventStatusName().at(4), "DISABLED");
  // The two directions of each pair agree.
  for (const auto& [level, name] : EventLevelName()) EXPECT_EQ(EventLevelValue().at(name), level);
  for (const auto& [st, name] : EventStatusName()) EXPECT_EQ(EventStatusValue().at(name), st);
  // The loops only walk the name tables, so a value-table entry with no partner would pass them;
  // equal sizes rule that out.
  EXPECT_EQ(EventLevelName().size(), EventLevelValue().size());
  EXPECT_EQ(EventStatusName().size(), EventStatusValue().size());
}

}  // namespace
}  // namespace korvex::baselib::lang
