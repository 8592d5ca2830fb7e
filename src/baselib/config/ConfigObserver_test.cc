/*
 * Checks that the registry runs its observers, replaces them by name, lets their exceptions out
 * and stands an Add while Run is under way. FakeConfig supplies fixed answers, and small Configure
 * classes record the call, throw, or register another observer from inside it.
 */
#include "baselib/config/ConfigObserver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace korvex::baselib::config {
namespace {

// Returns the caller's default where a getter has a plain one and an empty result for the lists,
// so no configuration has to be loaded.
class FakeConfig : public Config {
 public:
  void ApplyDefault() override {}
  void Destroy() override {}
  bool GetBoolean(const std::string&, bool def) const override { return def; }
  // The one answer Recorder reads; it shows in the recorded text that the config given to Run
  // reached the observer.
  std::string GetConfFile() const override { return "fake.conf"; }
  float GetFloat(const std::string&, float def) const override { return def; }
  int32_t GetInt(const std::string&, int32_t def) const override { return def; }
  std::set<int32_t> GetIntSet(const std::string&, const std::string&,
                              const std::string&) const override {
    return {};
  }
  std::vector<std::string> GetKeys() const override { return {}; }
  int64_t GetLong(const std::string&, int64_t def) const override { return def; }
  std::vector<std::string> GetStringArray(const std::string&, const std::string&,
                                          const std::string&) const override {
    return {};
  }
  std::set<int32_t> GetStringHashCodeSet(const std::string&, const std::string&,
                                         const std::string&) const override {
    return {};
  }
  std::set<std::string> GetStringHashSet(const std::string&, const std::string&,
                                         const std::string&) const override {
    return {};
  }
  std::string GetValue(const std::string&) const override { return ""; }
  std::string GetValueDef(const std::string&, const std::string& def) const override { return def; }
  void SetValues(const std::map<std::string, std::string>&) override {}
  std::string String() const override { return ""; }
  std::string ToString() const override { return ""; }
};

class Recorder : public Configure {
 public:
  // seen is borrowed and must outlive every Run that reaches this observer.
  explicit Recorder(std::vector<std::string>* seen, std::string tag) : seen_(seen), tag_(tag) {}
  void ApplyConfig(const Config& config) override {
    seen_->push_back(tag_ + ":" + config.GetConfFile());
  }

 private:
  std::vector<std::string>* seen_;
  std::string tag_;
};

class Thrower : public Configure {
 public:
  void ApplyConfig(const Config&) override { throw std::runtime_error("observer failed"); }
};

TEST(ConfigObserverTest, RunsEveryObserverOnceAndReplacesByName) {
  std::vector<std::string> seen;
  auto registry = NewConfigObserver();
  registry->Add("a", std::make_shared<Recorder>(&seen, "first"));
  registry->Add("b", std::make_shared<Recorder>(&seen, "b"));
  // Takes the place of the first "a", so "first:fake.conf" must not turn up below.
  registry->Add("a", std::make_shared<Recorder>(&seen, "second"));
  registry->Run(FakeConfig());
  // Compared without order, since Run promises none; a second call of the same observer would
  // still fail the match.
  EXPECT_THAT(seen, testing::UnorderedElementsAre("second:fake.conf", "b:fake.conf"));
}

TEST(ConfigObserverTest, FailurePassesToTheCaller) {
  auto registry = NewConfigObserver();
  registry->Add("bad", std::make_shared<Thrower>());
  EXPECT_THROW(registry->Run(FakeConfig()), std::runtime_error);
}

// An observer may register another while the registry runs it, and Add races Run safely.
class Registering : public Configure {
 public:
  // A plain pointer, as the registry owns this observer and has to outlive its runs.
  explicit Registering(ConfigObserver* registry) : registry_(registry) {}
  void ApplyConfig(const Config&) override {
    // Once "late" is registered, its own ApplyConfig replaces it in the map while it runs; the
    // pointer copied by Run keeps it alive until the call is over. If Run held its lock here, Add
    // would wait for a mutex its own thread holds.
    registry_->Add("late", std::make_shared<Registering>(registry_));
  }

 private:
  ConfigObserver* registry_;
};

TEST(ConfigObserverTest, AddDuringRun) {
  auto registry = NewConfigObserver();
  registry->Add("first", std::make_shared<Registering>(registry.get()));
  std::thread adder([&] {
    // Only the seven names n0 to n6 are used, so most of these calls replace an entry. The
    // observers are null, which Run has to skip.
    for (int i = 0; i < 500; ++i) registry->Add("n" + std::to_string(i % 7), nullptr);
  });
  for (int i = 0; i < 500; ++i) registry->Run(FakeConfig());
  // The thread uses registry by reference, so it must end before registry is destroyed.
  adder.join();
}

}  // namespace
}  // namespace korvex::baselib::config
