/*
 * Packs the PHP-related configuration switches into two 64-bit flag words. Both builders hand one
 * helper a table of bit positions and switches, mixing agent-wide settings from the Config with
 * PHP ones from its ConfPHP part. They read nothing but the Config passed in, so the same settings
 * give the same words. A switch is known in the word by its position alone, so a new key needs an
 * unused bit and an existing key must keep its own.
 */
#include "agent/counter/php/php.h"

#include <initializer_list>

namespace korvex::agent::counter::php {

namespace {

// ORs in one bit for each pair that is on, so the order of the pairs does not matter and two pairs
// on one position would merge. Positions must lie in 0 to 63. With {0, true}, {1, true}, {2,
// false} the result is 3.
uint64_t Bits(std::initializer_list<std::pair<int, bool>> bits) {
  uint64_t w = 0;
  for (const auto& [bit, on] : bits) {
    // The one has to be 64 bits wide: the first table goes past bit 31, where shifting a plain int
    // would overflow.
    if (on) w |= uint64_t{1} << bit;
  }
  return w;
}

}  // namespace

// Bits 48, 49 and 61 to 63 have no entry and so stay 0, whatever the settings.
uint64_t BuildConfig(const korvex::agent::config::Config& c) {
  const auto& p = c.ConfPHP;
  return Bits({
      {0, true},
      {1, c.Enabled},
      {2, p.ExtErrorEnabled},
      {3, p.ExtExceptionEnabled},
      {4, c.TraceUserEnabled},
      {5, c.TraceUserUsingIp},
      {6, c.TraceUserSetCookie},
      {7, p.ProfileMethodEnabled},
      {8, p.ProfileMethodStackEnabled},
      {9, p.ProfileInternalMethodEnabled},
      {10, p.ProfileInternalMethodParamEnabled},
      {11, c.ProfileHttpParameterEnabled},
      {12, c.ProfileHttpHeaderEnabled},
      {13, p.ProfileCompileFileEnabled},
      {14, p.ProfileSessionEnabled},
      {15, c.ActiveStatEnabled},
      {16, c.MtraceEnabled},
      {17, p.ProfileCurlReturnEnabled},
      {18, p.ProfileCurlErrorInfoEnabled},
      {19, p.ProfileCurlErrorIgnoreEmpty},
      {20, p.ProfileMysqlReturnEnabled},
      {21, p.ProfileMysqlErrorInfoEnabled},
      {22, p.ProfileMysqlErrorIgnoreEmpty},
      {23, p.ProfileMysqliReturnEnabled},
      {24, p.ProfileMysqliErrorInfoEnabled},
      {25, p.ProfileMysqliErrorIgnoreEmpty},
      {26, p.ProfilePDOReturnEnabled},
      {27, p.ProfilePDOErrorInfoEnabled},
      {28, p.ProfilePDOErrorIgnoreEmpty},
      {29, p.ProfilePgsqlReturnEnabled},
      {30, p.ProfilePgsqlErrorInfoEnabled},
      {31, p.ProfilePgsqlErrorIgnoreEmpty},
      {32, p.ProfileOci8ReturnEnabled},
      {33, p.ProfileOci8ErrorInfoEnabled},
      {34, p.ProfileOci8ErrorIgnoreEmpty},
      {35, p.ProfileMssqlReturnEnabled},
      {36, p.ProfileMssqlErrorInfoEnabled},
      {37, p.ProfileMssqlErrorIgnoreEmpty},
      {38, p.ProfileSqlsrvReturnEnabled},
      {39, p.ProfileSqlsrvErrorInfoEnabled},
      {40, p.ProfileSqlsrvErrorIgnoreEmpty},
      {41, p.ProfileRedisReturnEnabled},
      {42, p.ProfileRedisErrorInfoEnabled},
      {43, p.ProfileRedisErrorIgnoreEmpty},
      {44, p.ProfileCubridReturnEnabled},
      {45, p.ProfileCubridErrorInfoEnabled},
      {46, p.ProfileCubridErrorIgnoreEmpty},
      {47, c.TraceHttpClientIpHeaderKeyEnabled},
      {50, p.ProfileOdbcReturnEnabled},
      {51, p.ProfileOdbcErrorInfoEnabled},
      {52, p.ProfileOdbcErrorIgnoreEmpty},
      {53, c.UdpFlushStart},
      {54, c.UdpFlushEnd},
      {55, c.UdpFlushError},
      {56, c.TraceUserAgentEnabled},
      {57, c.TraceRefererEnabled},
      {58, c.UdpProfileBaseTimeEnabled},
      {59, c.UdpTraceIgnoreTimeEnabled},
      {60, c.MtraceAutoInjectEnabled},
  });
}

// Bits 2 to 8 and those above 23 are left 0. With just ProfileFileEnabled and ExtTraceEnabled on,
// the word is 1 + 2 + 512 = 515.
uint64_t BuildConfig1(const korvex::agent::config::Config& c) {
  const auto& p = c.ConfPHP;
  return Bits({
      {0, true},
      {1, p.ProfileFileEnabled},
      {9, p.ExtTraceEnabled},
      {10, p.ExtProfileEnabled},
      {11, p.ExtProfileSqlEnabled},
      {12, p.ExtProfileHttpcEnabled},
      {13, p.ExtProfileSocketEnabled},
      {14, c.ProfileSqlParamEnabled},
      {15, c.ProfileSqlResourceEnabled},
      {16, c.ProfileMethodResourceEnabled},
      {17, c.ProfileHttpcResourceEnabled},
      {18, c.ActiveStackEnabled},
      {19, p.ExtActiveStackRespTimeEnabled},
      {20, p.ExtActvieStackClockEnabled},
      {21, p.ExtActiveStackShmTimeEnabled},
      {22, p.ExtActiveStackExternalEnabled},
      {23, p.ExtActiveStackInternalEnabled},
  });
}

}  // namespace korvex::agent::counter::php
