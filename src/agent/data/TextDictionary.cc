#include "agent/data/TextDictionary.h"

#include <utility>

#include "agent/data/data.h"
#include "baselib/lang/pack/TextRec.h"
#include "baselib/util/hash/hash.h"

namespace korvex::agent::data {

namespace {

// The hashes this thread last found in their sets, each with its set's epoch then: most texts
// are named again and again, and a look at a line of the thread's own costs less than the set's
// lock and lookup, whose table lies far from the one looked at before.
struct Seen {
  uint64_t epoch = 0;  // none: epochs start at 1
  int32_t hash = 0;
  uint8_t kind = 0;
};
constexpr size_t kSeenBits = 11;

// The slot of the hash in this thread's table; null once the thread's exit has freed it.
Seen* SeenSlot(uint8_t kind, int32_t hash) {
  // Plain values: still readable while the thread's other objects are destroyed.
  thread_local Seen* seen = nullptr;
  thread_local bool gone = false;
  if (seen == nullptr) {
    if (gone) return nullptr;
    struct Reaper {
      ~Reaper() {
        gone = true;
        delete[] seen;
        seen = nullptr;
      }
    };
    thread_local Reaper reaper;
    seen = new Seen[size_t{1} << kSeenBits]();
  }
  const uint32_t mixed = (static_cast<uint32_t>(hash) ^ (uint32_t{kind} << 24)) * 0x9E3779B1u;
  return &seen[mixed >> (32 - kSeenBits)];
}

}  // namespace

TextDictionary::TextDictionary(DataText::Hooks hooks, bool start)
    : hooks_(std::move(hooks)), start_(start) {}

void TextDictionary::SendText(uint8_t kind, std::string_view text) {
  SendHashText(kind, korvex::baselib::util::hash::HashStr(text), text);
}

void TextDictionary::SendHashText(uint8_t kind, int32_t hash, std::string_view text) {
  const uint64_t epoch = caches_.Epoch(kind);
  Seen* seen = SeenSlot(kind, hash);
  if (seen != nullptr && seen->epoch == epoch && seen->hash == hash && seen->kind == kind) return;
  // Two threads naming one new text enqueue it once.
  if (!caches_.Add(kind, hash)) {
    // Present since before the epoch read above, or the epoch has moved on since.
    if (seen != nullptr) *seen = {epoch, hash, kind};
    return;
  }
  if (!AddHashText(kind, hash, std::string(text))) caches_.Remove(kind, hash);
}

bool TextDictionary::AddHashText(uint8_t kind, int32_t hash, std::string text) {
  return initial().Add(korvex::baselib::lang::pack::TextRec{kind, hash, std::move(text)});
}

DataText& TextDictionary::initial() {
  if (DataText* u = ready_.load(std::memory_order_acquire)) return *u;
  std::lock_guard lock(mu_);
  if (!uploader_) {
    uploader_ = std::make_unique<DataText>(caches_, hooks_);
    if (start_) uploader_->Start();
    ready_.store(uploader_.get(), std::memory_order_release);
  }
  return *uploader_;
}

TextDictionary& GetTextDictionary() {
  static TextDictionary* dictionary = new TextDictionary();
  return *dictionary;
}

void SendText(uint8_t kind, std::string_view text) { GetTextDictionary().SendText(kind, text); }

void SendHashText(uint8_t kind, int32_t hash, std::string_view text) {
  GetTextDictionary().SendHashText(kind, hash, text);
}

bool AddHashText(uint8_t kind, int32_t hash, std::string text) {
  return GetTextDictionary().AddHashText(kind, hash, std::move(text));
}

}  // namespace korvex::agent::data
