#include "agent/data/TextDictionary.h"

#include <utility>

#include "agent/data/data.h"
#include "baselib/lang/pack/TextRec.h"
#include "baselib/util/hash/hash.h"

namespace korvex::agent::data {

TextDictionary::TextDictionary(DataText::Hooks hooks, bool start)
    : hooks_(std::move(hooks)), start_(start) {}

void TextDictionary::SendText(uint8_t kind, std::string_view text) {
  SendHashText(kind, korvex::baselib::util::hash::HashStr(text), text);
}

void TextDictionary::SendHashText(uint8_t kind, int32_t hash, std::string_view text) {
  auto& set = caches_.Select(kind);
  // Test and add in one operation: two threads naming one new text enqueue it once.
  if (!set.Put(hash).IsNull()) return;
  if (!AddHashText(kind, hash, std::string(text))) (void)set.Remove(hash);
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
