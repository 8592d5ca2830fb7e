#include "agent/data/ZipBatch.h"

#include <algorithm>
#include <utility>

#include "baselib/io/DataOutputX.h"
#include "baselib/lang/pack/pack.h"
#include "baselib/util/compressutil/compressutil.h"

namespace korvex::agent::data {

namespace pack = korvex::baselib::lang::pack;
namespace compressutil = korvex::baselib::util::compressutil;

bool ZipBatch::Append(pack::Pack& p, int64_t maxBuffer, int64_t maxWait) {
  korvex::baselib::io::DataOutputX out(std::move(scratch_));
  pack::WritePack(out, p);
  scratch_ = out.TakeByteArray();
  buffer_.insert(buffer_.end(), scratch_.begin(), scratch_.end());
  count_++;

  const bool full = static_cast<int64_t>(buffer_.size()) >= maxBuffer;
  if (firstTime_ == 0) {
    firstTime_ = p.GetTime();
    return full;
  }
  // Pack times come from the producers; their difference is taken without signed overflow.
  const auto age =
      static_cast<int64_t>(static_cast<uint64_t>(p.GetTime()) - static_cast<uint64_t>(firstTime_));
  return full || age >= maxWait;
}

ZipBatch::Taken ZipBatch::Take(int64_t time, int64_t minSize, const Compressor& zip) {
  auto env = std::make_shared<pack::ZipPack>();
  env->Time = time;
  env->RecordCount = count_;
  env->Records = std::move(buffer_);
  env->Status = pack::UN_ZIPPED;
  count_ = 0;
  firstTime_ = 0;

  Taken t{env, env->Records.size(), false};
  if (static_cast<int64_t>(t.PlainSize) >= minSize) {
    auto zipped = zip ? zip(env->Records) : compressutil::DoZip(env->Records);
    if (zipped) {
      // The plain bytes' storage, already faulted in, holds the next batch.
      if (env->Records.capacity() <= MAX_KEPT) buffer_ = std::move(env->Records);
      env->Records = std::move(*zipped);
      env->Status = pack::ZIPPED;
    }
  }
  buffer_.clear();
  if (buffer_.capacity() < t.PlainSize) buffer_.reserve(std::min(t.PlainSize, MAX_KEPT));
  t.ZipFailed = env->Status != pack::ZIPPED && static_cast<int64_t>(t.PlainSize) >= minSize;
  return t;
}

}  // namespace korvex::agent::data
