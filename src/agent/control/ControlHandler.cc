/*
 * Serves requests that arrive as parameter packs: a loop thread takes one from the receive queue,
 * runs the command its Id names, writes the result into the same pack and sends it back. Control
 * goes from Step to Process to Dispatch, and the bool a command returns decides whether SendReply
 * runs; false means the request was handed on or stays unanswered. Edits of the agent's own
 * configuration file are compared with the local file before anything is written, and a refusal or
 * failure travels in the reply under REFUSED_KEY. The queue pointer is shared between the loop
 * thread and the wake callback, which is why it is atomic.
 */
#include "agent/control/ControlHandler.h"

#include <cctype>
#include <filesystem>
#include <limits>
#include <optional>
#include <utility>

#include "agent/active/active.h"
#include "agent/config/Properties.h"
#include "agent/config/config.h"
#include "agent/control/control.h"
#include "agent/control/internal.h"
#include "agent/counter/counter.h"
#include "agent/counter/meter/meter.h"
#include "agent/data/data.h"
#include "agent/topology/StatusDetector.h"
#include "baselib/lang/AppType.h"
#include "baselib/lang/pack/pack.h"
#include "baselib/lang/value/BlobValue.h"
#include "baselib/lang/value/MapValue.h"
#include "baselib/lang/value/value.h"
#include "baselib/util/cmdutil/cmdutil.h"
#include "baselib/util/envutil/envutil.h"
#include "baselib/util/fileutil/fileutil.h"
#include "baselib/util/stringutil/stringutil.h"
#include "error/error.h"
#include "extension/extension.h"
#include "util/logutil/logutil.h"

namespace korvex::agent::control {

namespace config = korvex::agent::config;
namespace pack = korvex::baselib::lang::pack;
namespace value = korvex::baselib::lang::value;
namespace lang = korvex::baselib::lang;
namespace cmdutil = korvex::baselib::util::cmdutil;
namespace envutil = korvex::baselib::util::envutil;
namespace fileutil = korvex::baselib::util::fileutil;
namespace logutil = korvex::util::logutil;
using korvex::baselib::util::sync::LoopThread;

namespace {

// Used as the read limit where a cut file would do harm: an edit based on half a configuration
// would lose the keys behind the cut.
constexpr int64_t kWholeFile = std::numeric_limits<int64_t>::max();

// The directory joined with the file name; a name beginning with "/" stays below the directory.
std::string JoinPath(const std::string& dir, const std::string& name) {
  // With no directory the name is taken as it stands, so an absolute name stays absolute here.
  if (dir.empty()) return std::filesystem::path(name).lexically_normal().string();
  // Dividing by an absolute path would discard the directory, so the root is stripped first:
  // "/etc/oss" and "/fluent.conf" give "/etc/oss/fluent.conf". Normalizing works on the text alone
  // and needs no existing file.
  return (std::filesystem::path(dir) / std::filesystem::path(name).relative_path())
      .lexically_normal()
      .string();
}

// Decides which keys the configuration listing shows: "_log_interval" passes, "-dash" and the
// empty key do not. The cast matters because std::isalnum is undefined for a negative char.
bool IsWordStart(const std::string& key) {
  if (key.empty()) return false;
  unsigned char c = static_cast<unsigned char>(key[0]);
  return std::isalnum(c) != 0 || c == '_';
}

// Brings a loaded value back to the escaped form a properties file uses: the value C:\dir leaves
// as C:\\dir.
std::string DoubleBackslashes(const std::string& v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    out.push_back(c);
    if (c == '\\') out.push_back('\\');
  }
  return out;
}

// A key named by the collector, fit for a log line and a reply: control characters replaced and
// the length bounded.
std::string Printable(std::string_view key) {
  std::string out;
  // The cut falls on a character boundary, so slightly fewer than 100 bytes may remain. Bytes of
  // multi-byte characters are 0x80 or above and pass unchanged, while a line break becomes "?" and
  // cannot split a log line.
  for (unsigned char c : korvex::baselib::util::stringutil::CutUtf8(key, 100)) {
    out.push_back(c < 0x20 || c == 0x7F ? '?' : c);
  }
  // Measured on the original key, so the dots appear exactly when something was cut; the result
  // has at most 103 bytes.
  if (key.size() > 100) out += "...";
  return out;
}

// Runs a command line of the local configuration as an argument vector, no shell in between.
// None on failure, with "command failed: <cause>\nOutput: <output>" in `err`.
std::optional<std::string> RunLocalCommand(const std::string& line, std::string* err) {
  auto args = SplitArgs(line);
  if (!args) {
    korvex::SetError(err, "command failed: unbalanced quote or trailing backslash\nOutput: ");
    return std::nullopt;
  }
  // A blank command line counts as success with no output, so a file can be replaced without a
  // restart command being configured.
  if (args->empty()) return std::string();
  cmdutil::Cmd cmd{args->front(), {args->begin() + 1, args->end()}};
  auto result = cmdutil::Pipeline({cmd});
  std::string output(result.Output.begin(), result.Output.end());
  // Error output is appended after the standard output, so the order in which the program wrote
  // the two is not kept.
  output.append(result.ErrorOutput.begin(), result.ErrorOutput.end());
  if (result.Err) {
    korvex::SetError(err, "command failed: " + *result.Err + "\nOutput: " + output);
    return std::nullopt;
  }
  return output;
}

// The configuration file's properties; empty when it is missing or does not load.
config::Properties LocalProperties() {
  // A file that cannot be read gives the same empty properties as a missing one; the caller then
  // compares new values with no local ones.
  auto bytes = fileutil::ReadFile(config::GetConfFile(), kWholeFile);
  if (!bytes) return {};
  try {
    return config::Properties::Parse(std::string(bytes->begin(), bytes->end()));
  } catch (const std::exception&) {
    // Not logged: the cause may quote a value of the file, which may be a secret. A file that
    // does not load holds no secret a new value could reveal.
    return {};
  }
}

std::string Join(const std::vector<std::string>& keys) {
  std::string out;
  for (const auto& k : keys) {
    if (!out.empty()) out += ",";
    // The keys come from the request, hence Printable on each before they reach the log or the
    // reply.
    out += Printable(k);
  }
  return out;
}

// Nothing is written; the reply and the log name the keys, never their values.
void Refuse(pack::ParamPack& p, const std::string& t, const std::string& why) {
  logutil::Println("KX211-07-01", "SET_CONFIG", "open_type=", Printable(t), ",refused ", why);
  p.PutString(std::string(REFUSED_KEY), "refused: " + why);
}

// The command wrote nothing; the reply says why.
void Failed(pack::ParamPack& p, const std::string& t, const std::string& why) {
  logutil::Println("KX211-07", "SET_CONFIG", "open_type=", Printable(t), ",e=", why);
  // Shares REFUSED_KEY with Refuse; the prefix tells a rule that said no ("refused: ") from an
  // operation that went wrong ("failed: ").
  p.PutString(std::string(REFUSED_KEY), "failed: " + why);
}

// `contents` as text: the empty text when absent (or null), none when it holds another kind of
// value (read as empty, it would replace the file with nothing).
std::optional<std::string> TextContents(const pack::ParamPack& p) {
  // The value is dereferenced unchecked, so this relies on Get returning a null value object, not
  // a null pointer, for an absent key.
  auto v = p.Get("contents");
  if (v->GetValueType() == value::VALUE_NULL) return std::string();
  if (v->GetValueType() != value::VALUE_TEXT) return std::nullopt;
  return p.GetString("contents");
}

void RefuseKeys(pack::ParamPack& p, const std::string& t, const std::vector<std::string>& keys) {
  Refuse(p, t, "set these keys in the local configuration file: " + Join(keys));
}

}  // namespace

// Stopped is left unset, so with these hooks the thread ends on a cancel alone and waits with the
// long bound in Step.
ControlHandler::Hooks ControlHandler::DefaultHooks() {
  Hooks h;
  h.Source = [] {
    // Runs on the control thread in its first step, not in the constructor; the receiver has to be
    // initialized before its buffer is taken.
    korvex::net::InitReceiver();
    return korvex::net::GetRecvBuffer();
  };
  h.Reply = [](PackPtr p) { agent::data::SendSecureFlush(std::move(p), true); };
  h.Forward = [](int32_t command, int64_t request, std::span<const int64_t> args) {
    korvex::extension::SendSession(command, request, args);
  };
  h.Topology = []() -> std::optional<std::vector<uint8_t>> {
    return agent::topology::StatusDetector().Process()->ToBytes();
  };
  h.PHPInfo = [] { return cmdutil::GetPHPInfo(); };
  h.PHPModuleInfo = [] { return cmdutil::GetPHPModuleInfo(); };
  return h;
}

// Builds the thread object without starting it. The callbacks use hooks_ and queue_ through this;
// both are declared before thread_, so they are constructed earlier and destroyed later than it.
// Keep that member order.
ControlHandler::ControlHandler(Hooks hooks)
    : hooks_(std::move(hooks)),
      thread_(
          [this](LoopThread& self) { Step(self); },
          {.Stop = [this] { return hooks_.Stopped && hooks_.Stopped(); },
           .Failed = logutil::GuardFailed("KX211-03"),
           .OnExit = [] { logutil::Infoln("KX211-02", "Shutdown ControlHandler ctx done."); }}) {
  thread_.OnWake([this] {
    // Gets a cancel through to a thread blocked in GetWait, which then sees Stopping. The pointer
    // is null until the first step has obtained a queue.
    if (korvex::net::RecvQueue* q = queue_.load()) q->Notify();
  });
}

ControlHandler::~ControlHandler() {
  // The callbacks capture this, so the thread must have ended before the members go; joining
  // without the cancel could wait forever.
  Cancel();
  Join();
}

void ControlHandler::Start() { thread_.Start(); }

void ControlHandler::Run() {
  if (config::GetConfig()->Shutdown) Cancel();
}

void ControlHandler::Cancel() { thread_.Stop(); }

void ControlHandler::Join() { thread_.Join(); }

// One round of the loop, handling at most one request, so the stop condition is looked at between
// any two commands.
void ControlHandler::Step(LoopThread& self) {
  // Without an injected stop condition only a request or the cancel ends the wait; the hour
  // merely bounds it.
  const int64_t wait = hooks_.Stopped ? hooks_.Poll.count() : 3600000;
  // Keeps an exception from Source or the queue from ending the loop; Process has its own guard
  // for failures inside a command.
  logutil::Guard("KX211-03", " Recover", [&] {
    korvex::net::RecvQueue* queue = queue_.load();
    if (queue == nullptr) {
      // Asked again in later rounds until it yields a queue; from then on the stored pointer is
      // used.
      queue = hooks_.Source();
      if (queue == nullptr) {
        (void)self.WaitMillis(wait);
        return;
      }
      queue_.store(queue);
    }
    auto p = queue->GetWait(wait, [&self] { return self.Stopping(); });
    // Null means the wait ran out or the thread is stopping; the loop decides which.
    if (p == nullptr) return;
    // Only parameter packs carry commands; anything else is dropped.
    if (p->GetPackType() != pack::PACK_PARAMETER) return;
    // The cast backs up the type tag: a pack that claims to be a parameter pack but is of another
    // class is dropped too.
    if (auto pp = std::dynamic_pointer_cast<pack::ParamPack>(p)) Process(pp);
  });
}

void ControlHandler::Process(const PackPtr& p) {
  logutil::Guard(
      "KX211-03", " Recover",
      [&] {
        const bool debug = config::GetConfig()->DebugControlEnabled;
        // An exception in Dispatch skips SendReply, so a half-filled pack is never sent.
        if (Dispatch(*p, debug)) SendReply(p, debug);
      },
      logutil::GuardStack::kWith);
}

void ControlHandler::SendReply(const PackPtr& p, bool debug) {
  if (debug) logutil::Infoln("[DEBUG]", "Control Send ");
  // Has to come before the hook, which receives the pack as its reply: Request 77 turns into
  // Response 77 with Request 0.
  p->ToResponse();
  hooks_.Reply(p);
}

// Results are added to the request's own pack, so a reply also carries the arguments it was asked
// with.
bool ControlHandler::Dispatch(pack::ParamPack& p, bool debug) {
  switch (p.Id) {
    case CONFIGURE_GET:
      return ConfigureGet(p, debug);
    case GET_ENV:
      return GetEnv(p, debug);
    case SET_CONFIG:
      return SetConfig(p, debug);
    case AGENT_LOG_LIST:
      if (debug) logutil::Infoln("[DEBUG]", "AGENT_LOG_LIST");
      p.Put("files", logutil::GetLogger().GetLogFiles());
      return true;
    case AGENT_LOG_READ:
      return AgentLogRead(p, debug);
    case GET_ACTIVE_TRANSACTION_LIST:
      if (debug) logutil::Infoln("[DEBUG]", "GET_ACTIVE_TRANSACTION_LIST");
      p.Put("active", agent::active::GetActiveTxList());
      return true;
    case GET_ACTIVE_TRANSACTION_DETAIL: {
      if (debug) logutil::Infoln("[DEBUG]", "GET_ACTIVE_TRANSACTION_DETAIL");
      // The receiver gets bare numbers, so their order is the contract: thread_id first, then
      // profile. An absent argument is sent as 0.
      const int64_t args[] = {p.GetLong("thread_id"), p.GetLong("profile")};
      hooks_.Forward(GET_ACTIVE_TRANSACTION_DETAIL, p.Request, args);
      return false;
    }
    case GET_TOPOLOGY:
      if (debug) logutil::Infoln("[DEBUG]", "GET_TOPOLOGY ");
      // Without a node the key is left out; the reply is sent all the same.
      if (auto node = hooks_.Topology()) p.Put("node", value::NewBlobValue(std::move(*node)));
      return true;
    case AGENT_STAT:
      if (debug) logutil::Infoln("[DEBUG]", "AGENT_STAT ");
      p.Put("stat", agent::counter::meter::GetInstanceMeterSelf().GetMeterSelfStat());
      return true;
    case MODULE_DEPENDENCY:
      return ModuleDependency(p, debug);
    default:
      // An Id with no case here is answered with the pack as it came, so the asker still gets a
      // reply.
      return true;
  }
}

// "text" returns the agent's own file, "log" and "sbom" the open source tools' files, and any
// other type, including none, lists the loaded keys one by one.
bool ControlHandler::ConfigureGet(pack::ParamPack& p, bool debug) {
  const std::string t = p.GetString("config_type");
  if (debug) logutil::Infoln("[DEBUG]", "CONFIGURE_GET", " config_type=", t);
  auto conf = config::GetConfig();
  // Refers into conf, so conf must stay in scope as long as readInto is used.
  const auto& oss = conf->ConfOSS;

  // Reads a file into `contents`: null when it cannot be read.
  auto readInto = [&](const std::string& path, std::string_view code, bool mask) {
    std::string err;
    // The limit applies before masking, so the masked text is built from the cut one: a limit of 9
    // returns "oss_confi" for a file that starts with "oss_config_file_read_max".
    auto bytes = fileutil::ReadFile(path, oss.OSSReadConfigFileMax, &err);
    std::string text;
    if (bytes) {
      text.assign(bytes->begin(), bytes->end());
      try {
        // The agent's own file shows no secret; it must parse to know where they are.
        if (mask) text = internal::MaskConfigText(text);
      } catch (const std::exception& e) {
        err = e.what();
        // A text that cannot be masked is treated like an unreadable file; otherwise the raw
        // secrets would go out below.
        bytes.reset();
      }
    }
    if (!bytes) {
      logutil::Println(code, "CONFIGURE_GET", "open_type=", t, ",read file=", path, ",e=", err);
      // Null, not the empty text, so that an unreadable file can be told from an empty one.
      p.Put("contents", nullptr);
      return;
    }
    if (debug) {
      logutil::Infoln("[DEBUG]", "CONFIGURE_GET", "open_type=", t, ",read file=", path,
                      ",size=", static_cast<int64_t>(bytes->size()));
    }
    p.PutString("contents", std::move(text));
  };

  if (t == "text") {
    readInto(config::GetConfFile(), "KX211-04", true);
    return true;
  }
  if (t == "log") {
    // Switched off means no reply at all, not an empty one.
    if (!oss.OSSEnabled || !oss.OSSLogEnabled) return false;
    readInto(JoinPath(oss.OSSLogConfigPath, oss.OSSLogConfig), "KX211-05", false);
    return true;
  }
  if (t == "sbom") {
    if (!oss.OSSEnabled || !oss.OSSSbomEnabled) return false;
    readInto(JoinPath(oss.OSSSbomConfigPath, oss.OSSSbomConfig), "KX211-06", false);
    return true;
  }

  // The configuration's keys. A file that is missing or does not load answers no keys.
  const std::string path = config::GetConfFile();
  std::string err;
  auto bytes = fileutil::ReadFile(path, kWholeFile, &err);
  config::Properties props;
  try {
    if (bytes) props = config::Properties::Parse(std::string(bytes->begin(), bytes->end()));
  } catch (const std::exception&) {
    // The cause may quote a value of the file, which may be a secret.
    err = "the file does not load as properties";
    bytes.reset();
  }
  if (!bytes) {
    logutil::Println("KX211-04", "CONFIGURE_GET", "open_type=", t, ",read file=", path, ",e=", err);
    return true;
  }
  for (const auto& key : props.Keys()) {
    // OID is the object id the agent writes itself.
    if (!IsWordStart(key) || key.find("OID") != std::string::npos) continue;
    // The raw value is tested because Get has already resolved references: for
    // "leak=x${accesskey}" the key looks harmless, but the resolved value would show the secret.
    if (LooksSecret(key) || internal::RevealsSecret(props, props.GetRaw(key).value_or(""))) {
      p.PutString(key, std::string(SECRET_MASK));
    } else {
      // Get resolves references first, so with path C:\dir the entry "${path}/sub" is sent as
      // C:\\dir/sub.
      p.PutString(key, DoubleBackslashes(props.Get(key).value_or("")));
    }
  }
  return true;
}

bool ControlHandler::GetEnv(pack::ParamPack& p, bool debug) {
  if (debug) logutil::Infoln("[DEBUG]", "GET_ENV");
  auto env = value::NewMapValue();
  auto put = [&](std::string key, std::string v) {
    // An empty value stays empty, which tells the reader that the secret is not set. The check is
    // by key name and also covers the boot and PHP entries added below.
    if (LooksSecret(key) && !v.empty()) v = SECRET_MASK;
    env->PutString(std::move(key), std::move(v));
  };
  for (const auto& entry : envutil::Environ()) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos) {
      put(entry, "");
    } else {
      // Splits at the first "=", so "A=b=c" gives the key A with the value "b=c".
      put(entry.substr(0, eq), entry.substr(eq + 1));
    }
  }
  // The pointer may still be null if no boot information has been stored; the two version keys are
  // then absent.
  if (auto boot = agent::counter::CounterStaticAgentBootInfo.load()) {
    put("korvex.agent_version", boot->GetString("korvex.agent_version"));
    put("korvex.agent_buildno", boot->GetString("korvex.agent_buildno"));
  }
  const lang::AppType type = config::GetConfig()->AppType;
  if (lang::IsPhpType(type)) {
    if (auto info = hooks_.PHPInfo()) {
      for (auto& [k, v] : *info) put(k, v);
    }
  }
  if (lang::IsDotNetType(type)) {
    // The keys are present but empty for .NET applications.
    put("framework.version", "");
    put("iis.version", "");
  }
  p.Put("env", env);
  return true;
}

bool ControlHandler::SetConfig(pack::ParamPack& p, bool debug) {
  const std::string t = p.GetString("config_type");
  if (debug) logutil::Infoln("[DEBUG]", "SET_CONFIG", " config_type=", t);
  if (t == "text") return SetConfigText(p, t);
  // Any type other than the three named ones, including none, is taken as a map of single keys.
  if (t != "log" && t != "sbom") return SetConfigValues(p);

  auto conf = config::GetConfig();
  const auto& oss = conf->ConfOSS;
  const bool log = t == "log";
  // As in ConfigureGet, a switched-off type gets no reply, and the file is left untouched.
  if (!oss.OSSEnabled || !(log ? oss.OSSLogEnabled : oss.OSSSbomEnabled)) return false;
  const std::string path = log ? JoinPath(oss.OSSLogConfigPath, oss.OSSLogConfig)
                               : JoinPath(oss.OSSSbomConfigPath, oss.OSSSbomConfig);
  // Absent contents count as the empty text, so such a request empties the file; the earlier one
  // is kept as the backup.
  auto contents = TextContents(p);
  if (!contents) {
    Refuse(p, t, "contents is not text");
    return true;
  }
  std::string err;
  if (!fileutil::ReplaceFileWithOldBackup(path, *contents, &err)) {
    if (log) {
      logutil::Println("KX211-08", "SET_CONFIG", "open_type=", t, ",e=", err);
    } else {
      logutil::Println("KX211-09", "SET_CONFIG", "open_type=", t);
    }
    // Leaves before the restart command, so the tool is not restarted for a file that was not
    // replaced.
    return true;
  }
  // The restart command comes from the local configuration only and runs without a shell.
  auto out = RunLocalCommand(log ? oss.OSSLogCommandRestart : oss.OSSSbomCommandRestart, &err);
  // The new file stays in place when the restart fails; the cause goes to the log.
  if (!out) {
    logutil::Println("KX211-09", "SET_CONFIG", "open_type=", t, ",e=", err);
  } else if (debug) {
    logutil::Infoln("[DEBUG]", "SET_CONFIG", "open_type=", t,
                    ",run restart command , result=", *out);
  }
  return true;
}

// Replaces the agent's own file with the sent text, carrying over the keys that may be set only
// locally. Reading, merging and the refusal check come before the write, so an early return leaves
// the file as it was.
bool ControlHandler::SetConfigText(pack::ParamPack& p, const std::string& t) {
  auto contents = TextContents(p);
  if (!contents) {
    Refuse(p, t, "contents is not text");
    return true;
  }
  const std::string path = config::GetConfFile();
  std::string err;
  auto local = fileutil::ReadFile(path, kWholeFile, &err);
  std::error_code ec;
  // A file that does not exist is fine and merges as empty text; one that exists but cannot be
  // read stops the command.
  if (!local && std::filesystem::exists(path, ec)) {
    // Replacing a file whose local-only keys cannot be read would lose them.
    Failed(p, t, err);
    return true;
  }
  internal::Replacement r;
  try {
    // With "accesskey=AK" and "app_name=old" on disk, sending a masked accesskey and
    // "app_name=new" yields "app_name=new" followed by "accesskey=AK".
    r = internal::ReplaceConfigText(*contents,
                                    local ? std::string(local->begin(), local->end()) : "");
  } catch (const std::exception& e) {
    Refuse(p, t, std::string("the contents do not load: ") + e.what());
    return true;
  }
  // One refused key rejects the whole text, so the file never holds half a change.
  if (!r.refused.empty()) {
    RefuseKeys(p, t, r.refused);
    return true;
  }
  // The reload thread notices the new file.
  if (!fileutil::ReplaceFileWithOldBackup(path, r.text, &err)) Failed(p, t, err);
  return true;
}

bool ControlHandler::SetConfigValues(pack::ParamPack& p) {
  auto map = p.GetMap("config");
  // Without a map there is nothing to write, and the request goes back unchanged.
  if (map == nullptr) return true;
  internal::KeyTexts values;
  for (auto keys = map->Keys(); keys.HasMoreElements();) {
    std::string key = keys.NextString();
    std::string text = map->GetString(key);
    // A value CONFIGURE_GET showed masked comes back masked: the local value stays.
    if (text == SECRET_MASK) continue;
    values.emplace_back(std::move(key), std::move(text));
  }
  // Checked against the file as it is now, since a value such as "${accesskey}" is harmful only
  // through what it refers to. A single refused key stops the whole map.
  auto refused = internal::RefusedKeys(values, LocalProperties());
  if (!refused.empty()) {
    RefuseKeys(p, p.GetString("config_type"), refused);
    return true;
  }
  std::string err;
  if (!config::SetValues(values, &err)) Failed(p, p.GetString("config_type"), err);
  return true;
}

bool ControlHandler::AgentLogRead(pack::ParamPack& p, bool debug) {
  const std::string file = p.GetString("file");
  const int64_t pos = p.GetLong("pos");
  // Caps the upper end only: with a maximum of 8000 a request for 100000 bytes becomes 8000, and
  // smaller numbers pass through as they are.
  const int64_t length = std::min(p.GetLong("length"), LOG_READ_MAX);
  if (debug) logutil::Infoln("[DEBUG]", "AGENT_LOG_READ ", file, ", ", pos, ", ", length);
  auto& logger = logutil::GetLogger();
  // Only what the log list shows can be read.
  auto files = logger.GetLogFiles();
  // The name must equal a listed one exactly, so a name with "../" in it finds nothing and the
  // reply carries no text.
  if (files == nullptr || !files->ContainsKey(file)) return true;
  // No data, for example for a position past the end, leaves out the three result keys. Otherwise
  // before and next are the positions for paging on.
  if (auto data = logger.Read(file, pos, length)) {
    p.PutLong("before", data->Before);
    p.PutLong("next", data->Next);
    p.PutString("text", std::move(data->Text));
  }
  return true;
}

// PHP modules are collected here, a Go application gets a reply without modules, and for other
// types the request is handed on and not answered from here.
bool ControlHandler::ModuleDependency(pack::ParamPack& p, bool debug) {
  if (debug) logutil::Infoln("[DEBUG]", "MODULE_DEPENDENCY");
  const lang::AppType type = config::GetConfig()->AppType;
  if (lang::IsPhpType(type)) {
    auto modules = value::NewMapValue();
    if (auto info = hooks_.PHPModuleInfo()) {
      for (auto& [k, v] : *info) modules->PutString(k, v);
    }
    // Put even when no information was available, so a PHP reply has the key in any case, possibly
    // with an empty map.
    p.Put("module", modules);
    return true;
  }
  if (lang::IsGoType(type)) return true;
  hooks_.Forward(MODULE_DEPENDENCY, p.Request, {});
  return false;
}

}  // namespace korvex::agent::control
