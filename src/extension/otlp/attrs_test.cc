/*
 * Tests the attribute lookup, the integer readers and the choice of the exception event. The
 * lookup cases run over one shared set of attributes and check both the copying and the referring
 * form. The exception test sets its own key lists in a configuration, so it does not depend on
 * default keys.
 */
#include "extension/otlp/attrs.h"

#include <gtest/gtest.h>

#include <string>

namespace korvex::extension::otlp {
namespace {

namespace common = opentelemetry::proto::common::v1;

// The attributes hold several kinds of value, an empty text, an unset value and a repeated key, so
// that each way out of the search is taken.
TEST(AttributeLookupTest, FirstListedKeyDecides) {
  Attributes a;
  auto add = [&](const std::string& k) {
    auto* kv = a.Add();
    kv->set_key(k);
    return kv->mutable_value();
  };
  add("http.target")->set_string_value("/target");
  add("http.route")->set_string_value("/route");
  add("code")->set_int_value(503);
  add("empty")->set_string_value("");
  add("ratio")->set_double_value(0.25);
  add("flag")->set_bool_value(true);
  // Asking for the mutable value creates it without a kind, which is the VALUE_NOT_SET case: the
  // key is there and hides "http.route" after it.
  add("unset");
  add("dup")->set_string_value("first");
  add("dup")->set_string_value("last");
  // held: a text value, which AttrByKeys refers to where it stands instead of copying it.
  struct Case {
    korvex::agent::config::StringList keys;
    const char* want;
    bool held;
  } cases[] = {
      {{"http.route", "http.target", "tyk.api.path"}, "/route", true},
      {{"missing", "http.target"}, "/target", true},
      {{"code"}, "503", false},
      {{"empty", "http.route"}, "", true},
      {{"ratio"}, "0.25", false},
      {{"flag"}, "true", false},
      {{"unset", "http.route"}, "", false},
      {{"dup"}, "last", true},
      {{}, "", false},
      {{"none"}, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(GetAttrByKeys(a, c.keys), c.want);
    // The old text must not show through where nothing is found.
    std::string room = "left from an earlier lookup";
    const std::string& text = AttrByKeys(a, c.keys, room);
    EXPECT_EQ(text, c.want);
    // Different addresses prove that the result refers into the attributes; equal ones, that it
    // was written into room.
    EXPECT_EQ(&text != &room, c.held);
  }
  EXPECT_EQ(GetAttrByKeys(Attributes(), {"http.route"}), "");
}

// 4294967296 is 2^32: it fits 64 bits but not 32, so only the narrower reader gives 0.
TEST(AttributeLookupTest, NumbersFromAttributeTexts) {
  struct Case {
    const char* text;
    int64_t v64;
    int32_t v32;
  } cases[] = {{"503", 503, 503},
               {"+7", 7, 7},
               {"-3", -3, -3},
               {"12a", 0, 0},
               {"", 0, 0},
               {"+", 0, 0},
               {"4294967296", 4294967296, 0},
               {"1.5", 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DecimalOrZero(c.text), c.v64);
    EXPECT_EQ(Decimal32OrZero(c.text), c.v32);
  }
}

TEST(AttributeLookupTest, FirstExceptionEventOnly) {
  korvex::agent::config::Config conf;
  conf.ConfOtel.OtelEventsErrorKeys = {"exception.type"};
  conf.ConfOtel.OtelEventsErrorMessageKeys = {"exception.message"};
  conf.ConfOtel.OtelEventsErrorStackKeys = {"exception.stacktrace"};
  conf.ConfOtel.OtelEventsErrorEscKeys = {"exception.escaped"};
  Events events;
  auto event = [&](std::vector<std::pair<std::string, std::string>> attrs) {
    auto* ev = events.Add();
    // GetEventError does not look at the event's name, only at its attributes.
    ev->set_name("exception");
    for (const auto& [k, v] : attrs) {
      auto* kv = ev->add_attributes();
      kv->set_key(k);
      kv->mutable_value()->set_string_value(v);
    }
  };
  EXPECT_FALSE(GetEventError(events, conf).has_value());
  // This event has a message but no class, so it must be skipped rather than end the search.
  event({{"exception.message", "no class"}});
  event({{"exception.type", "E1"},
         {"exception.message", "m1"},
         {"exception.stacktrace", "s1"},
         {"exception.escaped", "true"}});
  // A second event with a class shows that the first one wins and that nothing of E2 is mixed in.
  event({{"exception.type", "E2"}, {"exception.message", "m2"}});
  const auto e = GetEventError(events, conf);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->ErrorClassName, "E1");
  EXPECT_EQ(e->ErrorMessage, "m1");
  EXPECT_EQ(e->ErrorStack, "s1");
  EXPECT_EQ(e->ErrorEsc, "true");
}

}  // namespace
}  // namespace korvex::extension::otlp
