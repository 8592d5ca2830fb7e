#pragma once

// Test-only: tests that go through the process's real send queues.

#include "net/net.h"
#include "test/support/ConfigFixture.h"

namespace korvex::test::support {

// The send queues are made afresh from the configuration each test loads.
class SendQueueFixture : public ConfigFixture {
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

}  // namespace korvex::test::support
