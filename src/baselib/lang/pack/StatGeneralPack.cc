/*
 * Keeps a table in two forms, the encoded bytes and a map of columns, and converts between them as
 * late as possible. Read only stores bytes; Get, GetDataTable, Iterate and the sorts first call
 * Unpack, which moves the bytes into the map and drops them. Write sends held bytes as they are
 * and encodes the map only when there are none, then keeps the result for later writes. While
 * bytes are held, they decide what is sent.
 */
#include "baselib/lang/pack/StatGeneralPack.h"

#include <cstdint>
#include <utility>

#include "baselib/util/list/DoubleList.h"
#include "baselib/util/list/FloatList.h"
#include "baselib/util/list/IntList.h"
#include "baselib/util/list/LongList.h"
#include "baselib/util/list/StringList.h"
#include "baselib/util/list/list.h"
#include "error/Error.h"

namespace korvex::baselib::lang::pack {

namespace {

// Any type code other than the four numeric kinds is a text column.
std::shared_ptr<list::AnyList> NewColumn(uint8_t type) {
  switch (type) {
    case list::ANYLIST_INT:
      return std::make_shared<list::IntList>();
    case list::ANYLIST_LONG:
      return std::make_shared<list::LongList>();
    case list::ANYLIST_FLOAT:
      return std::make_shared<list::FloatList>();
    case list::ANYLIST_DOUBLE:
      return std::make_shared<list::DoubleList>();
    default:
      return std::make_shared<list::StringList>();
  }
}

// A name that is absent and a name whose list is null both come back as nullptr.
std::shared_ptr<list::AnyList> Column(const DataTable& table, std::string_view name) {
  const auto v = table.Get(name);
  return v.HasValue() ? v.Get() : nullptr;
}

// Every column filtered by the row order, in the table's order.
std::shared_ptr<DataTable> Reordered(const DataTable& table, const std::vector<int64_t>& rows) {
  // Each column picks its elements by the same row numbers, which keeps records together: rows {1,
  // 2, 0} turn 3, 1, 2 into 1, 2, 3 and a name column b, z, y into z, y, b. A null column stays
  // null, so no name is lost.
  auto out = std::make_shared<DataTable>();
  table.Visit([](int64_t) {},
              [&](const auto& e) {
                const auto& column = e.GetValue();
                std::shared_ptr<list::AnyList> sorted =
                    column != nullptr ? std::shared_ptr<list::AnyList>(column->Filtering(rows))
                                      : nullptr;
                (void)out->Put(e.GetKey(), std::move(sorted));
              });
  return out;
}

}  // namespace

void StatGeneralPack::Write(io::DataOutputX& out) {
  AbstractPack::Write(out);
  out.WriteText(Id);
  // An empty table is left as zero bytes, without even a column count. The size is checked on a
  // local vector, so a table that is too large throws before the pack holds any bytes.
  if (data_bytes_.empty() && !data_->IsEmpty()) {
    std::vector<uint8_t> bytes = Encode();
    if (static_cast<int64_t>(bytes.size()) > MAX_TABLE_BYTES) {
      throw Error("general statistics table of " + std::to_string(bytes.size()) +
                  " bytes is over the " + std::to_string(MAX_TABLE_BYTES) + " a pack can carry");
    }
    data_bytes_ = std::move(bytes);
    data_bytes_size_ = static_cast<int64_t>(data_bytes_.size());
  }
  out.WriteInt3(static_cast<int32_t>(data_bytes_.size()));
  out.WriteBytes(data_bytes_);
  // The start time sits in a blob with its own length, which lets Read skip whatever follows the
  // decimal. 300 is sent as 03 02 01 2C.
  if (pack_type_ != PACK_STAT_GENERAL) {
    io::DataOutputX start;
    start.WriteDecimal(DataStartTime);
    out.WriteBlob(start.ToByteArray());
  }
}

void StatGeneralPack::Read(io::DataInputX& in) {
  AbstractPack::Read(in);
  Id = in.ReadText();
  const int32_t n = in.ReadInt3();
  // The 24-bit length is signed: 80 00 00 reads as -8388608 and must be refused before it is used
  // as a byte count.
  if (n < 0) throw Error("negative general statistics table length " + std::to_string(n));
  data_bytes_ = in.ReadBytes(n);
  data_bytes_size_ = n;
  // The type comes from the constructor, not from these bytes, so the pack must be created with
  // the sender's type before Read.
  if (pack_type_ != PACK_STAT_GENERAL) {
    const std::vector<uint8_t> blob = in.ReadBlob();
    io::DataInputX start(blob);
    DataStartTime = start.ReadDecimal();
  }
}

std::vector<uint8_t> StatGeneralPack::Encode() const {
  io::DataOutputX out;
  data_->Visit(
      [&](int64_t count) {
        // The count is an int16 on the wire; 32768 columns would wrap to a negative number.
        if (count > INT16_MAX) throw Error("more columns than a table can count");
        out.WriteShort(static_cast<int16_t>(count));
      },
      [&](const auto& e) {
        const auto& column = e.GetValue();
        // A null column has no type code to write, and Unpack needs one to choose the list class.
        if (column == nullptr) throw Error("general statistics column " + e.GetKey() + " is null");
        out.WriteText(e.GetKey()).WriteByte(column->GetType());
        column->Write(out);
      });
  return out.TakeByteArray();
}

void StatGeneralPack::Unpack() {
  if (data_bytes_.empty()) return;
  io::DataInputX in(data_bytes_);
  const int16_t columns = in.ReadShort();
  for (int16_t i = 0; i < columns; i++) {
    std::string name = in.ReadText();
    std::shared_ptr<list::AnyList> column = NewColumn(in.ReadByte());
    column->Read(in);
    (void)data_->Put(std::move(name), std::move(column));
  }
  // Once the bytes are gone, Write has to encode the map again; this is how a new row order
  // reaches the wire.
  data_bytes_.clear();
  data_bytes_.shrink_to_fit();
  data_bytes_size_ = 0;
}

void StatGeneralPack::Put(std::string name, std::shared_ptr<list::AnyList> column) {
  (void)data_->Put(std::move(name), std::move(column));
}

std::shared_ptr<list::AnyList> StatGeneralPack::Get(std::string_view name) {
  Unpack();
  return Column(*data_, name);
}

std::shared_ptr<DataTable> StatGeneralPack::GetDataTable() {
  // Callers of GetDataTable take turns here, so the second finds the table already decoded.
  std::lock_guard hold(lock_);
  Unpack();
  return data_;
}

void StatGeneralPack::Iterate(const Handler& handler) {
  Unpack();
  // The handler gets copies of the names and list pointers, so columns it puts into the pack do
  // not disturb the loop.
  std::vector<std::string> names;
  std::vector<std::shared_ptr<list::AnyList>> lists;
  data_->Visit(
      [&](int64_t count) {
        names.reserve(static_cast<size_t>(count));
        lists.reserve(static_cast<size_t>(count));
      },
      [&](const auto& e) {
        names.push_back(e.GetKey());
        lists.push_back(e.GetValue());
      });
  if (lists.empty() || lists.front() == nullptr) return;
  // The first column alone sets the row count; a handler must check the size of other columns
  // before it reads a row from them.
  const int64_t rows = lists.front()->Size();
  for (int64_t row = 0; row < rows; row++) handler(names, lists, row);
}

// Sorting a table held as bytes sorts its columns: the next write encodes the new order.
void StatGeneralPack::Sort(std::string_view key, bool asc) {
  Unpack();
  // A successful sort installs a new map, so one handed out earlier by GetDataTable keeps the old
  // order.
  data_ = pack::Sort(data_, key, asc);
}

void StatGeneralPack::SortAnyList(std::string_view key, bool asc, std::string_view key2,
                                  bool asc2) {
  Unpack();
  data_ = pack::SortAnyList(data_, key, asc, key2, asc2);
}

std::string StatGeneralPack::ToString() const {
  // `data` counts decoded columns, so it shows 0 for a pack just read, while `length` and `bytes`
  // show the held table.
  return detail::LineText(
      {"StatGeneralPack ", AbstractPack::ToString(), "packType=", std::to_string(pack_type_),
       ",data=", std::to_string(data_->Size()), ",length=", std::to_string(data_bytes_size_),
       ",bytes=", std::to_string(data_bytes_.size())});
}

std::shared_ptr<DataTable> Sort(const std::shared_ptr<DataTable>& table, std::string_view key,
                                bool asc) {
  const auto column = Column(*table, key);
  if (column == nullptr) return table;
  return Reordered(*table, column->Sorting(asc));
}

std::shared_ptr<DataTable> SortAnyList(const std::shared_ptr<DataTable>& table,
                                       std::string_view key, bool asc, std::string_view key2,
                                       bool asc2) {
  const auto column = Column(*table, key);
  const auto column2 = Column(*table, key2);
  // One missing key cancels the whole sort; there is no fallback to the other key.
  if (column == nullptr || column2 == nullptr) return table;
  return Reordered(*table, column->SortingAnyList(asc, column2.get(), asc2));
}

}  // namespace korvex::baselib::lang::pack
