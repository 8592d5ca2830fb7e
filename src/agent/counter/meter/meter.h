#pragma once

#include <cstdint>
#include <memory>

#include "agent/counter/meter/MeterActiveX.h"
#include "agent/counter/meter/MeterConnPool.h"
#include "agent/counter/meter/MeterGateway.h"
#include "agent/counter/meter/MeterHTTPC.h"
#include "agent/counter/meter/MeterSQL.h"
#include "agent/counter/meter/MeterSelf.h"
#include "agent/counter/meter/MeterService.h"
#include "agent/counter/meter/MeterStatus.h"
#include "agent/counter/meter/MeterUsers.h"
#include "baselib/util/hll/HyperLogLog.h"

// The process's meters: each is made on first use and never destroyed, as feeders may still add
// during exit.
namespace korvex::agent::counter::meter {

MeterSelf& GetInstanceMeterSelf();
MeterService& GetInstanceMeterService();
MeterSQL& GetInstanceMeterSQL();
MeterHTTPC& GetInstanceMeterHTTPC();
MeterStatus& GetInstanceMeterStatus();
MeterGateway& GetInstanceMeterGateway();
MeterConnPool& GetInstanceConnPool();
MeterUsers& GetInstanceMeterUsers();

/// A new, empty active-transaction meter on every call.
std::unique_ptr<MeterActiveX> GetInstanceMeterActiveX();

/// The realtime-user meter's entries (see MeterUsers).
void AddMeterUsers(int64_t wClientId);
void AddActiveMeterUsers(int64_t wClientId);
std::unique_ptr<korvex::baselib::util::hll::HyperLogLog> GetRealtimeUsers();

}  // namespace korvex::agent::counter::meter
