/*
 * Puts the host's total memory, read through the context's Proc tree, into HeapTot and clears
 * HeapPerm. TaskPackVersion may later divide both by 1024.
 */
#include "agent/counter/TaskHeapMem.h"

#include "error/Error.h"
#include "util/sys/sys.h"

namespace korvex::agent::counter {

namespace {

constexpr TaskRule kHeapMemRule{"KX331",
                                "process Recover ",
                                korvex::util::logutil::GuardStack::kOmit,
                                &korvex::agent::config::Config::CounterEnabledHeap_,
                                "Start counter, heap",
                                "Disable counter, heap",
                                "TaskHeapMem"};

}  // namespace

TaskHeapMem::TaskHeapMem(const TaskContext& ctx) : GuardedTask(kHeapMemRule), ctx_(ctx) {}

void TaskHeapMem::Run(korvex::baselib::lang::pack::CounterPack1& p,
                      const korvex::agent::config::Config& /*conf*/) {
  const auto mem = korvex::util::sys::GetSysMemInfo(ctx_.Proc);
  // Thrown before the pack is touched, so without a reading HeapTot and HeapPerm keep what they
  // held.
  if (!mem) throw korvex::Error("no host memory figures");
  p.HeapTot = static_cast<int64_t>(mem->VirtualTotal);
  p.HeapPerm = 0;
}

}  // namespace korvex::agent::counter
