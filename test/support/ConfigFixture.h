#pragma once

// Test-only: a fresh configuration home per test.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "agent/config/config.h"
#include "agent/config/internal.h"
#include "baselib/util/envutil/envutil.h"
#include "test/support/TempDir.h"

namespace korvex::test::support {

class ConfigFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    korvex::agent::config::ResetForTest();
    for (const char* name : {"KORVEX_CONFIG_HOME", "KORVEX_CONFIG", "KORVEX_DOTNET_HOME",
                             "KORVEX_APP_TYPE", "POD_NAME", "PODNAME", "OKIND", "NODE_NAME",
                             "NODE_IP", "KORVEX_ACCESSKEY", "KORVEX_USE_ENV_FIRST"}) {
      Unset(name);
    }
    SetEnv("KORVEX_HOME", home_.Path().string());
  }

  void TearDown() override {
    korvex::agent::config::ResetForTest();
    for (const auto& [name, value] : saved_) {
      if (value) {
        korvex::baselib::util::envutil::Set(name, *value);
      } else {
        korvex::baselib::util::envutil::Unset(name);
      }
    }
  }

  void SetEnv(const std::string& name, const std::string& value) {
    Save(name);
    korvex::baselib::util::envutil::Set(name, value);
  }
  void Unset(const std::string& name) {
    Save(name);
    korvex::baselib::util::envutil::Unset(name);
  }

  // Written aside, given its modification time when one is named, and renamed into place: the
  // reload thread, which watches the file, reads the whole new file or the old one, never one
  // this thread is still writing (a thread held up for longer than the reload's settling time
  // between truncating and writing would have it read an empty file).
  std::filesystem::path WriteConf(const std::string& text,
                                  std::optional<std::filesystem::file_time_type> mtime = {}) {
    const auto next = home_.Write("korvex.conf.next", text);
    if (mtime) std::filesystem::last_write_time(next, *mtime);
    const auto path = home_.Path() / "korvex.conf";
    std::filesystem::rename(next, path);
    return path;
  }

  // Rewrites the file and reloads it in place as the reload thread does, observers included:
  // threads that hold on to the configuration see the new record, never a fresh default one.
  void Reload(const std::string& text) {
    WriteConf(text);
    korvex::agent::config::internal::ReloadStep(true);
  }

  // The record created from the file (no file when text is null) for the application type.
  std::shared_ptr<const korvex::agent::config::Config> Load(const char* text, int type = 3) {
    // The type first: a service thread may make the record as soon as the old one is gone, and
    // the type it reads then stays until the next reset.
    SetEnv("KORVEX_APP_TYPE", std::to_string(type));
    korvex::agent::config::ResetForTest();
    if (text != nullptr) {
      WriteConf(text);
    } else {
      std::filesystem::remove(home_.Path() / "korvex.conf");
    }
    (void)korvex::agent::config::GetConfig();
    // A service thread of an earlier test (the text uploader, a zip thread) may have made the
    // record from the file as it was before, or be filling it now, and this thread would get the
    // empty record published before the fill: a reload waits for the fill and reads the file
    // again when it changed.
    korvex::agent::config::internal::ReloadStep(true);
    return korvex::agent::config::GetConfig();
  }

  TempDir home_;

 private:
  void Save(const std::string& name) {
    if (!saved_.contains(name)) saved_[name] = korvex::baselib::util::envutil::Lookup(name);
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace korvex::test::support
