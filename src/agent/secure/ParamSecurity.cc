#include "agent/secure/ParamSecurity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>

#include "agent/config/Properties.h"
#include "agent/config/config.h"
#include "baselib/util/fileutil/fileutil.h"
#include "baselib/util/hash/hash.h"
#include "baselib/util/keygen/keygen.h"
#include "baselib/util/stringutil/stringutil.h"
#include "error/Error.h"
#include "error/error.h"
#include "util/logutil/logutil.h"

namespace korvex::agent::secure {

namespace {

namespace logutil = korvex::util::logutil;
using korvex::baselib::util::stringutil::TrimEmpty;

constexpr const char* SECURITY_CONF = "security.conf";
constexpr const char* PARAMKEY_TXT = "paramkey.txt";
// The built-in key, kept as the default of a setting so that a site can replace it.
constexpr const char* DEFAULT_KEY_SETTING = "paramkey_default";
constexpr const char* DEFAULT_KEY = "KORVEX";

std::string DefaultKey() {
  std::string key = korvex::agent::config::getValue(DEFAULT_KEY_SETTING);
  return key.empty() ? DEFAULT_KEY : key;
}

std::shared_ptr<const ParamSecurity::Key> MakeKey(std::string_view text) {
  auto k = std::make_shared<ParamSecurity::Key>();
  k->key.assign(text.begin(), text.end());
  k->KeyHash = korvex::baselib::util::hash::Hash(k->key);
  return k;
}

std::string Join(const std::string& dir, const char* name) {
  return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

// One properties value: backslashes and control characters escaped, and the characters that
// would otherwise start a comment or end a key, so any key text reads back unchanged.
std::string EscapeValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\f':
        out += "\\f";
        break;
      case '#':
      case '!':
      case '=':
      case ':':
        out += '\\';
        out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

ParamSecurity::ParamSecurity(std::string home)
    : home_(std::move(home)), key_(MakeKey(DefaultKey())), key_hash_(key_.load()->KeyHash) {}

void ParamSecurity::Install(std::string_view key) {
  // An empty key could hide nothing; it counts as no key configured.
  std::shared_ptr<const Key> k = key.empty() ? MakeKey(DefaultKey()) : MakeKey(key);
  std::lock_guard lock(install_mu_);
  key_hash_.store(k->KeyHash, std::memory_order_release);
  key_.store(std::move(k));
}

std::span<uint8_t> ParamSecurity::Encrypt(std::span<uint8_t> data, uint8_t& check) const {
  return Encrypt(data, check, *Current());
}

std::span<uint8_t> ParamSecurity::Encrypt(std::span<uint8_t> data, uint8_t& check, const Key& key) {
  const auto& k = key.key;
  for (size_t i = 0, j = 0; i < data.size(); ++i) {
    check ^= data[i];
    data[i] ^= k[j];
    if (++j == k.size()) j = 0;
  }
  return data;
}

std::span<uint8_t> ParamSecurity::Decrypt(std::span<uint8_t> data, uint8_t& check,
                                          std::span<const uint8_t> key) {
  std::string fallback;
  if (key.empty()) {
    fallback = DefaultKey();
    key = {reinterpret_cast<const uint8_t*>(fallback.data()), fallback.size()};
  }
  for (size_t i = 0, j = 0; i < data.size(); ++i) {
    data[i] ^= key[j];
    if (++j == key.size()) j = 0;
    check ^= data[i];
  }
  return data;
}

bool ParamSecurity::IsSafe(std::string_view key) const {
  if (key.empty()) return false;
  const auto cur = Current();
  return std::string_view(reinterpret_cast<const char*>(cur->key.data()), cur->key.size()) == key;
}

std::string ParamSecurity::getKey() {
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  auto r = korvex::baselib::util::keygen::NextKey();
  if (!r) throw Error("no random source for a parameter key");
  // 36^6 is far below 2^64, so taking digits of one 64-bit value leaves no visible bias.
  auto v = static_cast<uint64_t>(*r);
  std::string key(6, ' ');
  for (char& c : key) {
    c = ALPHABET[v % 36];
    v /= 36;
  }
  return key;
}

void ParamSecurity::Reload() {
  logutil::Guard(
      "KX1000", " Recover",
      [this] {
        const std::string path = Join(home_, SECURITY_CONF);
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
          // A fresh key rather than a well-known one when there is nothing to take over.
          auto taken = loadParamkey();
          if (taken) Install(*taken);
          save(path, taken ? *taken : getKey());
        }
        if (::stat(path.c_str(), &st) != 0) {
          throw Error("stat " + path + ": " + korvex::ErrnoText(errno));
        }
        const int64_t mtime = st.st_mtim.tv_sec;
        if (mtime == lasttime_.load()) return;
        lasttime_.store(mtime);
        load(path);
      },
      logutil::GuardStack::kWith);
}

std::optional<std::string> ParamSecurity::loadParamkey() const {
  const std::string path = Join(home_, PARAMKEY_TXT);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[512];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  const int err = errno;
  ::close(fd);
  if (n <= 0) {
    logutil::Println("KX1003", " Read File Error",
                     n == 0 ? std::string("EOF") : korvex::ErrnoText(err));
    return std::nullopt;
  }
  // The length test comes before trimming: three bytes or fewer give no key of their own.
  if (n <= 3) return std::nullopt;
  const auto key = TrimEmpty(std::string_view(buf, static_cast<size_t>(n)));
  if (key.empty()) return std::nullopt;
  return std::string(key);
}

void ParamSecurity::save(const std::string& path, std::string_view key) const {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 || errno != ENOENT) return;
  // Readable by the agent's user only, and there whole or not at all; never replaces a file that
  // appeared meanwhile.
  baselib::util::fileutil::AtomicFile file(path);
  if (!file.Create(0600)) {
    logutil::Println("KX1004", " Create File Error", korvex::ErrnoText(errno));
    return;
  }
  const std::string line = "paramkey = " + EscapeValue(key) + "\n";
  if (!file.Write(line, 0600)) {
    logutil::Println("KX1005", " Write File security.conf Error", korvex::ErrnoText(errno));
    return;
  }
  if (!file.Place(false)) {
    logutil::Println("KX1004", " Create File Error", korvex::ErrnoText(errno));
  }
}

void ParamSecurity::load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    logutil::Println("KX1001", "load security.conf error ", korvex::ErrnoText(errno));
    return;
  }
  std::ostringstream text;
  text << in.rdbuf();
  std::optional<std::string> value;
  bool readable = true;
  try {
    auto props = korvex::agent::config::Properties::Parse(text.str());
    // A paramkey whose references do not expand is as unreadable as a malformed file.
    for (const auto& problem : props.Problems()) readable = readable && problem.key != "paramkey";
    value = props.GetRaw("paramkey");
  } catch (const std::exception&) {
    readable = false;
  }
  if (!readable) {
    // The parser's message may quote the value, which is the key itself.
    logutil::Println("KX1001", "load security.conf error ", "malformed properties");
    return;
  }
  // Without a paramkey line (or with an empty one) the default key is in force.
  Install(value ? TrimEmpty(*value) : std::string());
}

ParamSecurity& GetParamSecurity() {
  static std::mutex paramSecurityMutex;
  static std::atomic<ParamSecurity*> instance{nullptr};
  if (auto* p = instance.load(std::memory_order_acquire)) return *p;
  std::lock_guard lock(paramSecurityMutex);
  if (auto* p = instance.load(std::memory_order_relaxed)) return *p;
  // Never destroyed: the tracer's workers may hide parameters during exit.
  auto* p = new ParamSecurity(korvex::agent::config::GetKorvexHome());
  instance.store(p, std::memory_order_release);
  return *p;
}

}  // namespace korvex::agent::secure
