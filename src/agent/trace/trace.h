#pragma once

namespace korvex::agent::trace {

/// Creates the profile queue and starts the profile workers; returns at once. This build has no
/// transaction intake: it logs that the workers are not available.
void StartProfileSender();

}  // namespace korvex::agent::trace
