/*
 * Checks how a ParamSecurity object finds its key, keeps it current and XORs data with it. The
 * fixture tests prepare a temporary home, with or without security.conf and paramkey.txt, and
 * compare the key in use, mostly after a Reload, with the file text. Because a reload looks at the
 * file's modification second, the tests that rewrite the file set that time themselves. The last
 * tests run Encrypt and Decrypt on fixed bytes and IsSafe on a loaded key.
 */
#include "agent/secure/ParamSecurity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "baselib/util/envutil/envutil.h"
#include "baselib/util/hash/hash.h"
#include "test/support/Hex.h"
#include "test/support/TempDir.h"
#include "test/support/TestLogHome.h"
#include "util/logutil/logutil.h"

namespace korvex::agent::secure {

using korvex::test::support::UseProgramLogHome;
namespace {

using test::support::Hex;
using test::support::TempDir;
using test::support::ToHex;
namespace envutil = korvex::baselib::util::envutil;

// CRC-32 (IEEE) of a text as a signed 32-bit number, worked out beside the test.
constexpr int32_t CRC_KORVEX = static_cast<int32_t>(0xEF756339u);
constexpr int32_t CRC_ABCD = static_cast<int32_t>(0xED82CD11u);

// Six characters of A-Z and 0-9, as a generated key is.
bool IsGeneratedKey(const std::string& k) {
  return k.size() == 6 && std::all_of(k.begin(), k.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
         });
}

std::string KeyText(const ParamSecurity& p) {
  // One snapshot supplies both iterators; two calls to Current could return different records if a
  // reload came between.
  const auto k = p.Current();
  return {k->key.begin(), k->key.end()};
}

void SetMtime(const std::filesystem::path& path, time_t sec) {
  const timespec times[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

time_t Mtime(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mtim.tv_sec;
}

class ParamSecurityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The environment outlives a test: a value set by DefaultKeyIsASetting would otherwise replace
    // KORVEX in the tests run after it.
    envutil::Unset("paramkey_default");
    UseProgramLogHome();
  }

  TempDir home;
  std::filesystem::path conf = home.Path() / "security.conf";
};

TEST_F(ParamSecurityTest, StartsWithTheDefaultKeyAndReadsNoFile) {
  home.Write("security.conf", "paramkey = FROMFILE\n");
  ParamSecurity p(home.Path().string());
  EXPECT_EQ(KeyText(p), "KORVEX");
  EXPECT_EQ(p.KeyHash(), CRC_KORVEX);
  EXPECT_EQ(p.LastTime(), -1);
}

TEST_F(ParamSecurityTest, MissingFilesGiveAPrivateFileWithARandomKey) {
  ParamSecurity p(home.Path().string());
  p.Reload();
  ASSERT_TRUE(std::filesystem::exists(conf));
  struct stat st {};
  ASSERT_EQ(::stat(conf.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_TRUE(IsGeneratedKey(KeyText(p))) << KeyText(p);
  EXPECT_EQ(home.Read("security.conf"), "paramkey = " + KeyText(p) + "\n");
  // KORVEX itself passes IsGeneratedKey, being six capital letters, so the default has to be ruled
  // out separately.
  EXPECT_NE(KeyText(p), "KORVEX");
  EXPECT_EQ(p.LastTime(), Mtime(conf));

  // A second agent home gets a different key.
  TempDir other;
  ParamSecurity q(other.Path().string());
  q.Reload();
  EXPECT_NE(KeyText(q), KeyText(p));
}

TEST_F(ParamSecurityTest, TakesOverParamkeyTxt) {
  struct Case {
    const char* name;
    const char* paramkey_txt;
    const char* key;  // nullptr: a random key
    const char* conf_line;
  };
  // The length test counts raw bytes before trimming: the "ab" case has six and yields a
  // two-letter key, while "abc" has three and is refused. In the blanks case seven bytes are
  // enough, but nothing is left after trimming.
  const Case cases[] = {
      {"four letters and a line end", "abcd\n", "abcd", "paramkey = abcd\n"},
      {"trimmed after the length test", "  ab\t\n", "ab", "paramkey = ab\n"},
      {"special characters escaped", "k#1=a:b\\c!", "k#1=a:b\\c!",
       "paramkey = k\\#1\\=a\\:b\\\\c\\!\n"},
      {"three bytes give nothing", "abc", nullptr, nullptr},
      {"blanks only give nothing", "      \n", nullptr, nullptr},
      {"empty file gives nothing", "", nullptr, nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new home per case, because paramkey.txt is consulted only while security.conf is absent,
    // and the previous case has just created one.
    TempDir dir;
    dir.Write("paramkey.txt", tc.paramkey_txt);
    ParamSecurity p(dir.Path().string());
    p.Reload();
    const std::string text = dir.Read("security.conf");
    if (tc.key != nullptr) {
      EXPECT_EQ(KeyText(p), tc.key);
      EXPECT_EQ(text, tc.conf_line);
    } else {
      EXPECT_TRUE(IsGeneratedKey(KeyText(p))) << KeyText(p);
      EXPECT_EQ(text, "paramkey = " + KeyText(p) + "\n");
    }
    EXPECT_EQ(dir.Read("paramkey.txt"), tc.paramkey_txt);
  }
}

TEST_F(ParamSecurityTest, LoadsAnExistingFile) {
  struct Case {
    const char* name;
    const char* conf;
    const char* key;
  };
  const Case cases[] = {
      {"key line", "# site key\nparamkey=abcd\n", "abcd"},
      {"value trimmed", "paramkey =   abcd   \n", "abcd"},
      {"no paramkey line", "other = 1\n", "KORVEX"},
      {"empty value counts as no key", "paramkey =\n", "KORVEX"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir;
    dir.Write("security.conf", tc.conf);
    // Present so that a result of KORVEX proves the fallback is the default key: once
    // security.conf exists, "fromtxt" is not picked up even if that file names no key.
    dir.Write("paramkey.txt", "fromtxt");
    ParamSecurity p(dir.Path().string());
    p.Reload();
    EXPECT_EQ(KeyText(p), tc.key);
    EXPECT_EQ(dir.Read("security.conf"), tc.conf);
  }
  TempDir dir;
  dir.Write("security.conf", "paramkey = abcd\n");
  ParamSecurity p(dir.Path().string());
  p.Reload();
  EXPECT_EQ(p.KeyHash(), CRC_ABCD);
}

TEST_F(ParamSecurityTest, DefaultKeyIsASetting) {
  envutil::Set("paramkey_default", "SITEKY");
  home.Write("security.conf", "other = 1\n");
  ParamSecurity p(home.Path().string());
  EXPECT_EQ(KeyText(p), "SITEKY");
  p.Reload();
  EXPECT_EQ(KeyText(p), "SITEKY");
}

TEST_F(ParamSecurityTest, RereadOnlyWhenTheModificationSecondChanges) {
  home.Write("security.conf", "paramkey = first\n");
  SetMtime(conf, 1700000000);
  ParamSecurity p(home.Path().string());
  p.Reload();
  EXPECT_EQ(KeyText(p), "first");
  EXPECT_EQ(p.LastTime(), 1700000000);

  home.Write("security.conf", "paramkey = second\n");
  // The rewrite moved the modification time to now; putting the old second back makes the reload
  // skip the new text, so "first" stays in use.
  SetMtime(conf, 1700000000);
  p.Reload();
  EXPECT_EQ(KeyText(p), "first");

  SetMtime(conf, 1700000001);
  p.Reload();
  EXPECT_EQ(KeyText(p), "second");

  // Deleting the file makes the next reload create it again.
  std::filesystem::remove(conf);
  p.Reload();
  EXPECT_TRUE(std::filesystem::exists(conf));
  EXPECT_EQ("paramkey = " + KeyText(p) + "\n", home.Read("security.conf"));
}

TEST_F(ParamSecurityTest, UnreadableFileKeepsTheKeyAndNeverLogsIt) {
  home.Write("security.conf", "paramkey = good\n");
  ParamSecurity p(home.Path().string());
  p.Reload();
  ASSERT_EQ(KeyText(p), "good");

  // The parser's own message would quote the value.
  home.Write("security.conf", "paramkey = S3CRET${paramkey}\n");
  // LastTime holds the second of the first load; without a different one the reload would skip the
  // broken file and log nothing.
  SetMtime(conf, p.LastTime() + 5);
  util::logutil::SetLogInterval(0);
  util::logutil::SetLogStdoutEnabled(true);
  testing::internal::CaptureStdout();
  p.Reload();
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(KeyText(p), "good");
  // Finding the message first shows that the reload did fail and log, so the absence of S3CRET
  // below is not just an empty capture.
  EXPECT_NE(log.find("[KX1001] load security.conf error "), std::string::npos) << log;
  EXPECT_EQ(log.find("S3CRET"), std::string::npos) << log;
}

TEST_F(ParamSecurityTest, ReadersSeeWholeKeysWhileReloadsReplaceThem) {
  ParamSecurity p(home.Path().string());
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const auto k = p.Current();
        // Key and hash are compared within one snapshot, so a mismatch means a record was seen
        // half replaced.
        if (k->key.empty() || k->KeyHash != baselib::util::hash::Hash(k->key)) ++torn;
        (void)p.KeyHash();  // kept beside the key, read without the cell
        // Seven bytes lie between the shortest key written below, 3 bytes, and the longest, 11, so
        // encryption runs both with and without repeating the key.
        std::vector<uint8_t> data(7, 0x20);
        uint8_t check = 0;
        p.Encrypt(data, check);
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    home.Write("security.conf",
               "paramkey = key" + std::string(static_cast<size_t>(i % 9), 'x') + "\n");
    // A new second for each write, or the reload would ignore it.
    SetMtime(conf, 1700000000 + i);
    p.Reload();
  }
  stop.store(true);
  for (auto& r : readers) r.join();
  EXPECT_EQ(p.KeyHash(), p.Current()->KeyHash);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(KeyText(p), "keyx");  // the key of the last write, i = 199
}

TEST(ParamSecurityXorTest, EncryptFoldsPlainBytesAndDecryptUndoesIt) {
  const ParamSecurity::Key key{{0xF0, 0x0F}, 0};
  std::vector<uint8_t> data = Hex("01 02 03 04 05");
  uint8_t check = 0x80;
  // The first two bytes give 01^F0 = F1 and 02^0F = 0D. The check byte folds in the bytes as they
  // were before encryption, so 80^01^02^03^04^05 ends at 81.
  ParamSecurity::Encrypt(data, check, key);
  // Key bytes 0, 1, 0, 1, 0.
  EXPECT_EQ(ToHex(data), ToHex(Hex("F1 0D F3 0B F5")));
  EXPECT_EQ(check, 0x80 ^ 0x01 ^ 0x02 ^ 0x03 ^ 0x04 ^ 0x05);

  uint8_t check2 = 0x80;
  // Decrypt folds the bytes after undoing the XOR, again the plain ones, so from the same start it
  // also arrives at 81.
  ParamSecurity::Decrypt(data, check2, key.key);
  EXPECT_EQ(ToHex(data), ToHex(Hex("01 02 03 04 05")));
  EXPECT_EQ(check2, check);

  // Every call starts at the key's first byte.
  std::vector<uint8_t> one = Hex("00");
  ParamSecurity::Encrypt(one, check, key);
  EXPECT_EQ(one[0], 0xF0);
}

TEST(ParamSecurityXorTest, EmptyKeyGivenToDecryptIsTheDefault) {
  // XOR with zeros leaves the key bytes themselves; the seventh position wraps round to K.
  std::vector<uint8_t> data = Hex("00 00 00 00 00 00 00");
  uint8_t check = 0;
  ParamSecurity::Decrypt(data, check, {});
  EXPECT_EQ(std::string(data.begin(), data.end()), "KORVEXK");
}

TEST(ParamSecurityXorTest, IsSafe) {
  TempDir dir;
  dir.Write("security.conf", "paramkey = abcd\n");
  ParamSecurity p(dir.Path().string());
  p.Reload();
  EXPECT_TRUE(p.IsSafe("abcd"));
  // A prefix of the key, the key with one more letter and the empty string are each refused: the
  // whole text must match.
  EXPECT_FALSE(p.IsSafe("abc"));
  EXPECT_FALSE(p.IsSafe("abcde"));
  EXPECT_FALSE(p.IsSafe(""));
}

}  // namespace
}  // namespace korvex::agent::secure
