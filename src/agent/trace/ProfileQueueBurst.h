#pragma once

namespace korvex::agent::trace {

/// While one lives on a thread, the contexts that thread ends are held back and reach the profile
/// queue together when the outermost goes: a converter that ends many transactions in one go
/// wakes the profile workers once instead of once for each, which would sleep again between them.
class ProfileQueueBurst {
 public:
  ProfileQueueBurst();
  ~ProfileQueueBurst();
  ProfileQueueBurst(const ProfileQueueBurst&) = delete;
  ProfileQueueBurst& operator=(const ProfileQueueBurst&) = delete;
};

}  // namespace korvex::agent::trace
