#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The collector's remote-control commands: one control thread takes the parameter packs that the
// receiver decodes, runs each command by its Id and sends most of them back as replies.
namespace korvex::agent::control {

// Command numbers carried in ParamPack::Id.
inline constexpr int32_t CONFIGURE_UPDATE = 3;
inline constexpr int32_t CONFIGURE_GET = 4;
inline constexpr int32_t GET_ACTIVE_STACK = 9;
inline constexpr int32_t GET_ENV = 12;
inline constexpr int32_t SET_CONFIG = 14;
inline constexpr int32_t AGENT_LOG_LIST = 22;
inline constexpr int32_t AGENT_LOG_READ = 23;
inline constexpr int32_t THREAD_CONTROL = 24;
inline constexpr int32_t GET_ACTIVE_TRANSACTION_LIST = 25;
inline constexpr int32_t GET_ACTIVE_TRANSACTION_DETAIL = 26;
inline constexpr int32_t GET_TOPOLOGY = 27;
inline constexpr int32_t AGENT_STAT = 35;
inline constexpr int32_t GET_ACTIVE_STATS = 40;
inline constexpr int32_t MODULE_DEPENDENCY = 101;

/// Largest slice of a log file one AGENT_LOG_READ returns.
inline constexpr int64_t LOG_READ_MAX = 8000;

/// What a reply shows instead of a secret value.
inline constexpr std::string_view SECRET_MASK = "********";

/// Reply key that says why a SET_CONFIG request was refused.
inline constexpr std::string_view REFUSED_KEY = "error";

/// Starts the control handler once per process, unless the configuration's shutdown is set:
/// registers it as the configuration observer "ControlHandler" and starts its thread.
void InitControlHandler();

/// True for keys that only the local configuration file may set: the access key, and keys that
/// name a command the agent runs or a file, socket or library it reads, writes or loads. The
/// "korvex." and "zivorarev." file prefixes and letter case do not matter.
bool IsLocalOnlyKey(std::string_view key);

/// True for names of variables and keys that hold secrets (access key, license, password, secret,
/// token, credential), whatever their case and separators.
bool LooksSecret(std::string_view name);

/// True when a configuration value holds a reference "${name}" to a name that looks secret, so
/// that expanding it would reveal the secret.
bool RefersToSecret(std::string_view value);

/// Splits a command line into its arguments without a shell: blanks separate, single quotes keep
/// everything, double quotes keep everything but backslash escapes of '"' and '\', and a
/// backslash outside quotes keeps the next character. Nothing is expanded. None when a quote is
/// not closed or a backslash ends the line.
std::optional<std::vector<std::string>> SplitArgs(std::string_view line);

/// Tests only: stops the control thread and forgets the start, so the next InitControlHandler
/// starts afresh.
void ResetForTest();

}  // namespace korvex::agent::control
