#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "baselib/lang/pack/AbstractPack.h"
#include "baselib/lang/pack/pack.h"
#include "baselib/util/hmap/StringKeyLinkedMap.h"
#include "baselib/util/list/AnyList.h"

namespace korvex::baselib::lang::pack {

namespace list = korvex::baselib::util::list;

/// Column name to typed list, in insertion order; row i of every column forms one record.
using DataTable = korvex::baselib::util::hmap::StringKeyLinkedMap<list::AnyList>;

/// One statistics table as named typed columns. Type 0x0910, or in the one-minute mode 0x0911,
/// which also carries the start of the data period.
///
/// Body after the header: Id (text), the table byte count (signed 24-bit), the table bytes, and,
/// for a type other than 0x0910, a blob holding DataStartTime as a decimal. The table bytes are
/// int16 column count, then per column its name (text), its list type code (one byte) and the
/// list's own form. The table is encoded at most once and decoded only when a column is asked
/// for, so a pack that is only read and passed on is never decoded.
class StatGeneralPack final : public AbstractPack {
 public:
  /// The largest table the signed 24-bit count can state.
  static constexpr int64_t MAX_TABLE_BYTES = (1 << 23) - 1;
  using Handler =
      std::function<void(std::span<const std::string> names,
                         std::span<const std::shared_ptr<list::AnyList>> lists, int64_t row)>;

  explicit StatGeneralPack(int16_t packType = PACK_STAT_GENERAL) : pack_type_(packType) {}

  int16_t GetPackType() const override { return pack_type_; }
  /// Encodes the columns when they are not yet held as bytes; a table over MAX_TABLE_BYTES
  /// raises korvex::Error (nothing is written that the count cannot state).
  void Write(io::DataOutputX& out) override;
  /// Keeps the table as bytes; a negative table byte count raises.
  void Read(io::DataInputX& in) override;

  /// Puts the column in place of one of the same name, else at the end. Held bytes stay as they
  /// are: a pack written once keeps sending what it first wrote.
  void Put(std::string name, std::shared_ptr<list::AnyList> column);
  /// Decodes the table when it is held as bytes; null for a name that is not a column.
  std::shared_ptr<list::AnyList> Get(std::string_view name);
  /// Under the pack's lock, decodes the table when held as bytes; the map itself, not a copy.
  std::shared_ptr<DataTable> GetDataTable();
  bool IsEmpty() const { return data_bytes_size_ == 0 && data_->IsEmpty(); }
  /// handler(names, lists, row) for every row of the first column, the columns in order.
  void Iterate(const Handler& handler);
  /// The table reordered by one key column, or by two (the second breaking ties); a key that is
  /// not a column leaves the table as it is.
  void Sort(std::string_view key, bool asc);
  void SortAnyList(std::string_view key, bool asc, std::string_view key2, bool asc2);
  std::string ToString() const;

  std::string Id;
  int64_t DataStartTime = 0;  // on the wire only for a type other than 0x0910

 private:
  // Decodes held bytes into the column map and empties them.
  void Unpack();
  std::vector<uint8_t> Encode() const;

  int16_t pack_type_;
  std::vector<uint8_t> data_bytes_;
  int64_t data_bytes_size_ = 0;
  std::shared_ptr<DataTable> data_ = std::make_shared<DataTable>();
  std::mutex lock_;  // taken by GetDataTable
};

inline std::unique_ptr<StatGeneralPack> NewStatGeneralPackType(int16_t packType) {
  return std::make_unique<StatGeneralPack>(packType);
}

/// A new table whose columns are those of `table` reordered by the key column; `table` itself
/// when the key is not a column. The input is not changed.
std::shared_ptr<DataTable> Sort(const std::shared_ptr<DataTable>& table, std::string_view key,
                                bool asc);
/// As Sort, ties of the first key broken by the second; `table` itself when either key is not a
/// column.
std::shared_ptr<DataTable> SortAnyList(const std::shared_ptr<DataTable>& table,
                                       std::string_view key, bool asc, std::string_view key2,
                                       bool asc2);

}  // namespace korvex::baselib::lang::pack
