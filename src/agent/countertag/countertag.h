#pragma once

namespace korvex::agent::countertag {

/// Starts the tag-counter cycle; returns at once. This build has no tag counters: it logs that
/// they are not available.
void StartTagCounterManager();

}  // namespace korvex::agent::countertag
