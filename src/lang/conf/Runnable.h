#pragma once

namespace korvex::lang::conf {

/// A component that rereads its settings after a configuration reload. Run() is called on the
/// reload thread and must not wait for it.
class Runnable {
 public:
  virtual ~Runnable() = default;
  virtual void Run() = 0;
};

}  // namespace korvex::lang::conf
