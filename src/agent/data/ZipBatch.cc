/*
 * Gathers packs into one run of bytes and turns that run into zip envelopes. Append writes a pack
 * to scratch_ and then copies it to buffer_; sealPlain moves the bytes and totals into an envelope
 * and resets the batch. Take seals and compresses on the calling thread, while Seal and Compress
 * let two threads share that work.
 */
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
  holds_ += p.Carries();

  const bool full = static_cast<int64_t>(buffer_.size()) >= maxBuffer;
  // A batch's first pack can make it due by size but not by age. A pack with time 0 leaves
  // firstTime_ at 0, so the next one sets it.
  if (firstTime_ == 0) {
    firstTime_ = p.GetTime();
    return full;
  }
  // Pack times come from the producers; their difference is taken without signed overflow.
  const auto age =
      static_cast<int64_t>(static_cast<uint64_t>(p.GetTime()) - static_cast<uint64_t>(firstTime_));
  // With a first time of 9000 and maxWait 5000, a pack at 14000 makes the batch due; an earlier
  // pack time gives a negative age.
  return full || age >= maxWait;
}

ZipBatch::Taken ZipBatch::Take(int64_t time, int64_t minSize, const Compressor& zip) {
  auto env = sealPlain(time);
  Compressed c = Compress(*env, minSize, zip);
  renew(std::move(c.Room), c.PlainSize);
  return Taken{std::move(env), c.PlainSize, c.ZipFailed};
}

std::shared_ptr<pack::ZipPack> ZipBatch::Seal(int64_t time, std::vector<uint8_t> room) {
  auto env = sealPlain(time);
  renew(std::move(room), env->Records.size());
  return env;
}

ZipBatch::Compressed ZipBatch::Compress(pack::ZipPack& env, int64_t minSize,
                                        const Compressor& zip) {
  Compressed c;
  c.PlainSize = env.Records.size();
  if (static_cast<int64_t>(c.PlainSize) < minSize) return c;
  auto zipped = zip ? zip(env.Records) : compressutil::DoZip(env.Records);
  if (!zipped) {
    c.ZipFailed = true;
    return c;
  }
  // Room must take the plain vector first, since the assignment below would release its storage.
  c.Room = std::move(env.Records);
  env.Records = std::move(*zipped);
  env.Status = pack::ZIPPED;
  return c;
}

std::shared_ptr<pack::ZipPack> ZipBatch::sealPlain(int64_t time) {
  auto env = std::make_shared<pack::ZipPack>();
  env->Time = time;
  env->RecordCount = count_;
  env->Records = std::move(buffer_);
  env->Status = pack::UN_ZIPPED;
  env->Holds = holds_;
  buffer_ = {};
  count_ = 0;
  holds_ = {};
  firstTime_ = 0;
  return env;
}

void ZipBatch::renew(std::vector<uint8_t> room, size_t plainSize) {
  // Storage already faulted in holds the next batch.
  if (room.capacity() <= MAX_KEPT) buffer_ = std::move(room);
  // A returned room still holds the bytes of an older batch.
  buffer_.clear();
  // After a 6 MiB batch, whose room is too large to keep, 4 MiB is reserved.
  if (buffer_.capacity() < plainSize) buffer_.reserve(std::min(plainSize, MAX_KEPT));
}

}  // namespace korvex::agent::data
