#pragma once

// An agent configured against a collector on a loopback address, one per test; the session,
// its threads and the configuration are reset afterwards.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "baselib/lang/pack/AbstractPack.h"
#include "net/net.h"
#include "test/support/ConfigFixture.h"

namespace korvex::test::integration {

using korvex::test::support::ConfigFixture;

// Writes 01 05-style header fields as stamped, then one body byte; any type code.
class TestPack : public baselib::lang::pack::AbstractPack {
 public:
  explicit TestPack(int16_t type = 0x7E01, uint8_t body = 0xAB) : type_(type), body_(body) {
    Time = 1;
  }
  int16_t GetPackType() const override { return type_; }
  void Write(baselib::io::DataOutputX& out) override {
    AbstractPack::Write(out);
    out.WriteByte(body_);
  }

 private:
  int16_t type_;
  uint8_t body_;
};

class SessionFixture : public korvex::test::support::ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    for (const char* name : {"korvex.oname", "korvex.name", "korvex.oid", "korvex.autoname",
                             "NODE_NAME", "NODE_IP", "OKIND", "POD_NAME"}) {
      Unset(name);
    }
    net::SetTimingsForTest({300, 200, 200});
  }
  void TearDown() override {
    net::ResetForTest();
    ConfigFixture::TearDown();
  }

  // The configuration every test starts from; `extra` lines are appended.
  void Configure(const std::string& access_key, const std::string& hosts, uint16_t port,
                 int cypher_level, const std::string& extra = "") {
    WriteConf("accesskey=" + access_key + "\nkorvex.server.host=" + hosts +
              "\nkorvex.server.port=" + std::to_string(port) +
              "\ncypher_level=" + std::to_string(cypher_level) +
              "\nkorvex.oname=shop-1\ntcp_connection_timeout=1000\ntcp_so_timeout=10000\n" + extra);
    SetEnv("KORVEX_APP_TYPE", "3");
  }

  // Polls until pred holds or 10 s pass.
  static bool Eventually(const std::function<bool()>& pred,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // The object id of a name: CRC-32 of its bytes, as the four frame bytes.
  static std::vector<uint8_t> OidBytes(const std::string& name) {
    // Bitwise CRC-32, reflected polynomial EDB88320.
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : name) {
      crc ^= c;
      for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    crc = ~crc;
    return {static_cast<uint8_t>(crc >> 24), static_cast<uint8_t>(crc >> 16),
            static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)};
  }
};

}  // namespace korvex::test::integration
