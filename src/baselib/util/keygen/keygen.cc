/*
 * Supplies 64-bit random values from two separate sources. Next draws from one Mersenne Twister,
 * shared by the callers under a mutex and started from the wall clock; Seed restarts it under the
 * same mutex. NextKey leaves that state alone and asks the kernel.
 */
#include "baselib/util/keygen/keygen.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <random>

namespace korvex::baselib::util::keygen {

namespace {

uint64_t NowNanos() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

struct Generator {
  std::mutex mu;
  std::mt19937_64 engine{NowNanos()};
};

// Never destroyed: late callers during exit still draw from it.
Generator& Instance() {
  static Generator* g = new Generator;
  return *g;
}

}  // namespace

void Seed() {
  Generator& g = Instance();
  std::lock_guard lock(g.mu);
  g.engine.seed(NowNanos());
}

int64_t Next() {
  Generator& g = Instance();
  std::lock_guard lock(g.mu);
  return static_cast<int64_t>(g.engine());
}

std::optional<int64_t> NextKey() {
  uint64_t v = 0;
  auto* p = reinterpret_cast<unsigned char*>(&v);
  size_t got = 0;
  while (got < sizeof v) {
    // The call may deliver fewer bytes than asked, so each round continues at the first unfilled
    // one: after 3 bytes it requests 5.
    ssize_t n = getrandom(p + got, sizeof v - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    got += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(v);
}

}  // namespace korvex::baselib::util::keygen
