#pragma once

// Test-only: a fresh configuration home per test.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "agent/config/config.h"
#include "agent/config/internal.h"
#include "baselib/util/envutil/envutil.h"
#include "test/support/TempDir.h"

namespace korvex::agent::config {

class ConfigFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetForTest();
    for (const char* name : {"KORVEX_CONFIG_HOME", "KORVEX_CONFIG", "KORVEX_DOTNET_HOME",
                             "KORVEX_APP_TYPE", "POD_NAME", "PODNAME", "OKIND", "NODE_NAME",
                             "NODE_IP", "KORVEX_ACCESSKEY", "KORVEX_USE_ENV_FIRST"}) {
      Unset(name);
    }
    SetEnv("KORVEX_HOME", home_.Path().string());
  }

  void TearDown() override {
    ResetForTest();
    for (const auto& [name, value] : saved_) {
      if (value) {
        baselib::util::envutil::Set(name, *value);
      } else {
        baselib::util::envutil::Unset(name);
      }
    }
  }

  void SetEnv(const std::string& name, const std::string& value) {
    Save(name);
    baselib::util::envutil::Set(name, value);
  }
  void Unset(const std::string& name) {
    Save(name);
    baselib::util::envutil::Unset(name);
  }

  std::filesystem::path WriteConf(const std::string& text) {
    return home_.Write("korvex.conf", text);
  }

  // Rewrites the file and reloads it in place as the reload thread does, observers included:
  // threads that hold on to the configuration see the new record, never a fresh default one.
  void Reload(const std::string& text) {
    WriteConf(text);
    internal::ReloadStep(true);
  }

  // The record created from the file (no file when text is null) for the application type.
  std::shared_ptr<const Config> Load(const char* text, int type = 3) {
    ResetForTest();
    if (text != nullptr) {
      WriteConf(text);
    } else {
      std::filesystem::remove(home_.Path() / "korvex.conf");
    }
    SetEnv("KORVEX_APP_TYPE", std::to_string(type));
    return GetConfig();
  }

  test::support::TempDir home_;

 private:
  void Save(const std::string& name) {
    if (!saved_.contains(name)) saved_[name] = baselib::util::envutil::Lookup(name);
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace korvex::agent::config
