#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "agent/appctx/IAppCtx.h"
#include "agent/appctx/Perf.h"
#include "agent/data/PackSink.h"
#include "baselib/lang/service/TxRecord.h"
#include "baselib/util/hmap/StringKeyLinkedMap.h"
#include "lang/conf/Runnable.h"

namespace korvex::agent::appctx {

/// Counts finished transactions per application context and sends the counts once per counter
/// cycle as one "app_context_stat" tag count pack. The parser is one of the built-in ones,
/// chosen by app_context_parser.
class AppCtxStatCollector final : public korvex::lang::conf::Runnable {
 public:
  /// Contexts counted in one cycle; a new one beyond them is not counted (and logged).
  static constexpr int64_t MAX_CONTEXTS = 1000;

  /// Runs the parser selection once.
  explicit AppCtxStatCollector(
      korvex::agent::data::PackSink& sink = korvex::agent::data::DefaultPackSink());

  /// The context of a URL path (hash: the path's name hash); empty when it has none.
  std::string GetContextPath(int32_t hash, std::string_view path);
  /// Counts a finished transaction under its context; an empty context is not counted.
  void EndTx(std::string_view ctx, const korvex::baselib::lang::service::TxRecord& rec);
  /// Sends the cycle's counts (time: the cycle's time) and starts them again from zero.
  void Process(int64_t time);
  /// Observer "AppCtxStatCollector": the parser selection again.
  void Run() override;

  std::string ParserName();

 private:
  void selectParserLocked();
  void process(int64_t time);

  korvex::agent::data::PackSink& sink_;
  std::shared_mutex mutex_;  // everything below
  korvex::baselib::util::hmap::StringKeyLinkedMap<Perf> appCtxTable_;
  int64_t lastTime_;
  std::shared_ptr<IAppCtx> appCtxParser_;
  std::string appCtxParserName_ = "default";
  int32_t appCtxParserReset_ = 0;
};

/// The process's collector, registered as observer "AppCtxStatCollector" when created.
AppCtxStatCollector& GetIntanceAppCtxStatCollector();

/// GetIntanceAppCtxStatCollector().GetContextPath.
std::string GetContextPath(int32_t hash, std::string_view path);

}  // namespace korvex::agent::appctx
