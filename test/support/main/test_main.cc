// The main of every test program. A test that gives the agent no home of its own writes its log
// (and whatever else goes below the default home ".") to the working folder, so each program
// works in a fresh folder below the tests' temporary area, removed when it exits. The working
// folder is changed by the program itself: ctest files a test (and gives it its package's labels)
// under the folder it starts the test in, which therefore stays the package's build folder.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "baselib/util/pool/pool.h"

namespace {

namespace fs = std::filesystem;

// The folder is named in KX_TEST_WORK for the death tests' children, which run this main again
// and leave without running destructors: they work in their parent's folder, which it removes.
class WorkFolder {
 public:
  WorkFolder() {
    if (const char* inherited = std::getenv("KX_TEST_WORK"); inherited != nullptr) {
      if (::chdir(inherited) != 0) Fail(inherited);
      return;
    }
    const char* base = std::getenv("KX_TEST_TMP");
    std::error_code ec;
    const fs::path root =
        base != nullptr && *base != '\0' ? fs::path(base) : fs::temp_directory_path(ec);
    fs::create_directories(root, ec);
    std::string tmpl = (root / "work-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr || ::chdir(tmpl.c_str()) != 0) Fail(tmpl);
    ::setenv("KX_TEST_WORK", tmpl.c_str(), 1);
    path_ = tmpl;
  }

  // Runs after main returns. The agent's log thread is never stopped and may still open a file:
  // below a removed folder that fails, and a file it made meanwhile is taken by the next try.
  ~WorkFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    for (int i = 0; i < 3 && fs::exists(path_, ec); ++i) fs::remove_all(path_, ec);
  }

  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;

 private:
  [[noreturn]] static void Fail(const std::string& path) {
    std::perror(("test main: cannot work in " + path).c_str());
    std::exit(2);
  }

  fs::path path_;
};

}  // namespace

int main(int argc, char** argv) {
  // The tests run under the allocator's settings of the agent.
  korvex::baselib::util::pool::PinHeapThresholds();
  static WorkFolder work;
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
