#pragma once

#include <cstdint>

namespace korvex::baselib::lang {

// The kind of instrumented application the agent serves; any other number is accepted and
// behaves like the types without special handling.
using AppType = int16_t;

inline constexpr AppType APP_TYPE_ALL = 0;
inline constexpr AppType APP_TYPE_JAVA = 1;
inline constexpr AppType APP_TYPE_NODE = 2;
inline constexpr AppType APP_TYPE_PYTHON = 3;
inline constexpr AppType APP_TYPE_PHP = 4;
inline constexpr AppType APP_TYPE_URL_ADM = 5;
inline constexpr AppType APP_TYPE_BSM = 6;
inline constexpr AppType APP_TYPE_DOTNET = 7;
inline constexpr AppType APP_TYPE_GO = 8;
inline constexpr AppType APP_TYPE_WEB_CHECK = 9;
inline constexpr AppType APP_TYPE_OTEL = 10;
inline constexpr AppType APP_TYPE_BSM_PYTHON = 20;
inline constexpr AppType APP_TYPE_BSM_PHP = 21;
inline constexpr AppType APP_TYPE_BSM_DOTNET = 22;
inline constexpr AppType APP_TYPE_BSM_GO = 23;
inline constexpr AppType APP_TYPE_OSS = 30;
inline constexpr AppType APP_TYPE_OSS_LOG = 31;
inline constexpr AppType APP_TYPE_OSS_SBOM = 32;

// A language's probe, direct or through the BSM gateway.
constexpr bool IsPhpType(AppType t) { return t == APP_TYPE_PHP || t == APP_TYPE_BSM_PHP; }
constexpr bool IsDotNetType(AppType t) { return t == APP_TYPE_DOTNET || t == APP_TYPE_BSM_DOTNET; }
constexpr bool IsGoType(AppType t) { return t == APP_TYPE_GO || t == APP_TYPE_BSM_GO; }
// The BSM gateway's Python, PHP and .NET probes, which share one agent identity.
constexpr bool IsZivorarevType(AppType t) {
  return t == APP_TYPE_BSM_PYTHON || t == APP_TYPE_BSM_PHP || t == APP_TYPE_BSM_DOTNET;
}

}  // namespace korvex::baselib::lang
