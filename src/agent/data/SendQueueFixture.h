#pragma once

// Test-only: tests that go through the process's real send queues.

#include "agent/config/ConfigFixture.h"
#include "net/net.h"

namespace korvex::agent::data {

// The send queues are made afresh from the configuration each test loads.
class SendQueueFixture : public korvex::agent::config::ConfigFixture {
 protected:
  void SetUp() override {
    korvex::net::ResetForTest();
    ConfigFixture::SetUp();
  }
  void TearDown() override {
    korvex::net::ResetForTest();
    ConfigFixture::TearDown();
  }
};

}  // namespace korvex::agent::data
