/*
 * Converts a TxRecord to and from its wire form: one format mark, then a blob framed by its
 * length. Write and Read must go through the fields in exactly the same order, since nothing
 * inside the blob names them. Optional groups are announced by a byte in front, and a zero there
 * means that nothing follows for that group. Because of the framing, Skip can take the transaction
 * id and still leave the reader past the whole record.
 */
#include "baselib/lang/service/TxRecord.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "baselib/lang/service/service.h"
#include "baselib/lang/value/TextValue.h"
#include "baselib/lang/value/value.h"
#include "baselib/util/hash/hash.h"
#include "error/Error.h"

namespace korvex::baselib::lang::service {

namespace value = korvex::baselib::lang::value;

namespace {

// The format mark this writer puts in front of the blob; older marks are refused.
constexpr uint8_t FORMAT_MARK = 10;

// Only marks below 10 are refused. A higher one passes, and whatever its blob holds after the
// known fields is left unread without disturbing the outer reader.
void CheckMark(io::DataInputX& in) {
  if (in.ReadByte() < FORMAT_MARK) throw korvex::Error("not supported version TxRecord");
}
// The only caller group the writer produces: all six caller fields.
constexpr uint8_t CALLER_GROUP_FULL = 6;

// Keeps the low 32 bits of the decimal: 2^32 + 5 comes out as 5.
int32_t Int32(io::DataInputX& in) { return static_cast<int32_t>(in.ReadDecimal()); }

// Writes a one-byte count and then that many key and value pairs. A null map gives a count of 0,
// for which Read creates no map.
void WriteFields(io::DataOutputX& out, const value::MapValue* fields) {
  if (fields == nullptr) {
    out.WriteByte(0);
    return;
  }
  static const value::TextValue kEmpty;
  int64_t left = 0;
  fields->Visit(
      [&](int64_t count) {
        // The count goes out before the entries, so the cap is applied here and `left` then drops
        // the entries beyond it. Otherwise the reader would take the surplus entries for the
        // fields that follow.
        left = std::min(count, TxRecord::MAX_FIELDS);
        out.WriteByte(static_cast<uint8_t>(left));
      },
      [&](const std::string& k, const value::Value* v) {
        if (left <= 0) return;
        left--;
        out.WriteText(k);
        // The collector reads a value for every key: an entry without one goes as an empty text.
        if (v == nullptr || v->GetValueType() == value::VALUE_NULL) {
          value::WriteValue(out, kEmpty);
        } else {
          value::WriteValue(out, *v);
        }
      });
}

}  // namespace

void TxRecord::Write(io::DataOutputX& out) const {
  // The blob is framed by its length: it is written apart first, into room this thread keeps
  // unless a record with very many fields grew it.
  constexpr size_t kKeptRoom = 16u << 10;
  thread_local std::vector<uint8_t> room;
  // Takes over the thread's buffer, leaving `room` empty until the end of the call.
  io::DataOutputX o(std::move(room));
  o.Reserve(256);
  // Txid has to stay first: Skip reads only the start of the blob.
  o.WriteLong(Txid).WriteDecimal(EndTime).WriteDecimal(Service).WriteDecimal(Elapsed);
  o.WriteDecimal(Error).WriteDecimal(CpuTime).WriteDecimal(Malloc).WriteDecimal(SqlCount);
  o.WriteDecimal(SqlTime).WriteDecimal(SqlFetchCount).WriteDecimal(SqlFetchTime);
  o.WriteDecimal(HttpcCount).WriteDecimal(HttpcTime).WriteBool(Active);
  o.WriteDecimal(StepsDataPos).WriteDecimal(Cipher).WriteInt(IpAddr).WriteDecimal(WClientId);
  o.WriteDecimal(UserAgent).WriteDecimal(Referer).WriteDecimal(Status);
  // A zero Mtid drops Mdepth and Mcaller too, even if they are set.
  if (Mtid != 0) {
    o.WriteByte(1).WriteDecimal(Mtid).WriteDecimal(Mdepth).WriteDecimal(Mcaller);
  } else {
    o.WriteByte(0);
  }
  // McallerPcode decides for all six fields in the same way: at zero, none of the others is sent.
  if (McallerPcode != 0) {
    o.WriteByte(CALLER_GROUP_FULL).WriteDecimal(McallerPcode).WriteDecimal(McallerOkind);
    o.WriteDecimal(McallerOid).WriteDecimal(McallerSpec).WriteDecimal(McallerUrl);
    o.WriteDecimal(MthisSpec);
  } else {
    o.WriteByte(0);
  }
  o.WriteByte(HttpMethod).WriteDecimal(Domain);
  WriteFields(o, Fields.get());
  o.WriteDecimal(Login).WriteByte(ErrorLevel).WriteDecimal(Oid).WriteDecimal(Okind);
  o.WriteDecimal(Onode).WriteText(Uuid).WriteDecimal(DbcTime).WriteByte(Apdex);
  o.WriteDecimal(McallerStepId).WriteText(OriginUrl).WriteDecimal(StepSplitCount);
  o.WriteDecimal(MethodCount).WriteDecimal(MethodTime).WriteText(AppCtx).WriteText(TxName);
  o.WriteText(ErrorClass).WriteText(ErrorMessage);
  out.WriteByte(FORMAT_MARK).WriteBlob(o.ToByteArray());
  // The buffer is handed back only after the blob has been written from it. One above 16 KiB is
  // left in `o` and freed with it, and the next call starts with an empty buffer.
  if (o.ToByteArray().capacity() <= kKeptRoom) room = o.TakeByteArray();
}

int64_t TxRecord::Skip(io::DataInputX& in) {
  CheckMark(in);
  io::DataInputX blob(in.ReadBlobView());
  return blob.ReadLong();
}

TxRecord& TxRecord::Read(io::DataInputX& outer) {
  CheckMark(outer);
  // The fields are read through a reader of their own, so the outer one already stands after the
  // record. `blob` is declared first and so outlives that reader.
  const std::vector<uint8_t> blob = outer.ReadBlob();
  io::DataInputX in(blob);
  Txid = in.ReadLong();
  EndTime = in.ReadDecimal();
  Service = Int32(in);
  Elapsed = Int32(in);
  Error = in.ReadDecimal();
  CpuTime = Int32(in);
  Malloc = in.ReadDecimal();
  SqlCount = Int32(in);
  SqlTime = Int32(in);
  SqlFetchCount = Int32(in);
  SqlFetchTime = Int32(in);
  HttpcCount = Int32(in);
  HttpcTime = Int32(in);
  Active = in.ReadBool();
  StepsDataPos = in.ReadDecimal();
  Cipher = Int32(in);
  IpAddr = in.ReadInt();
  WClientId = in.ReadDecimal();
  UserAgent = Int32(in);
  Referer = Int32(in);
  Status = Int32(in);
  // When the group is absent its fields keep the values they had, which are the defaults in the
  // new record that ToObject uses.
  if (in.ReadByte() != 0) {
    Mtid = in.ReadDecimal();
    Mdepth = Int32(in);
    Mcaller = in.ReadDecimal();
  }
  // Older writers sent fewer caller fields; the group byte says which.
  switch (in.ReadByte()) {
    // The group byte equals the number of fields, but a larger group is not a smaller one with a
    // tail: 5 puts McallerOid in second place and 6 puts McallerOkind before it. Each layout
    // therefore has its own case.
    case 1:
      McallerPcode = in.ReadDecimal();
      break;
    case 3:
      McallerPcode = in.ReadDecimal();
      McallerSpec = Int32(in);
      McallerUrl = Int32(in);
      break;
    case 4:
      McallerPcode = in.ReadDecimal();
      McallerSpec = Int32(in);
      McallerUrl = Int32(in);
      MthisSpec = Int32(in);
      break;
    case 5:
      McallerPcode = in.ReadDecimal();
      McallerOid = Int32(in);
      McallerSpec = Int32(in);
      McallerUrl = Int32(in);
      MthisSpec = Int32(in);
      break;
    case 6:
      McallerPcode = in.ReadDecimal();
      McallerOkind = Int32(in);
      McallerOid = Int32(in);
      McallerSpec = Int32(in);
      McallerUrl = Int32(in);
      MthisSpec = Int32(in);
      break;
    default:
      break;
  }
  HttpMethod = in.ReadByte();
  Domain = Int32(in);
  // One byte bounds the loop; nothing is sized from it.
  if (const int n = in.ReadByte(); n > 0) {
    auto fields = value::NewMapValue();
    for (int i = 0; i < n; ++i) {
      std::string k = in.ReadText();
      fields->Put(std::move(k), value::ReadValue(in));
    }
    Fields = std::move(fields);
  }
  Login = Int32(in);
  ErrorLevel = in.ReadByte();
  // A record with an error but no level is raised to WARNING, so Error 77 with level NONE does not
  // read back as free of errors.
  if (ErrorLevel == NONE && Error != 0) ErrorLevel = WARNING;
  Oid = Int32(in);
  Okind = Int32(in);
  Onode = Int32(in);
  Uuid = in.ReadText();
  DbcTime = Int32(in);
  Apdex = in.ReadByte();
  McallerStepId = in.ReadDecimal();
  OriginUrl = in.ReadText();
  StepSplitCount = Int32(in);
  MethodCount = Int32(in);
  MethodTime = Int32(in);
  AppCtx = in.ReadText();
  TxName = in.ReadText();
  ErrorClass = in.ReadText();
  ErrorMessage = in.ReadText();
  return *this;
}

std::vector<uint8_t> TxRecord::ToBytes() const {
  io::DataOutputX out;
  Write(out);
  return out.TakeByteArray();
}

TxRecord TxRecord::ToObject(std::span<const uint8_t> bytes) {
  io::DataInputX in(bytes);
  TxRecord r;
  r.Read(in);
  return r;
}

// Keeps Mtid in step with Uuid. An empty uuid gives 0, which also makes Write leave out the Mtid
// group.
int64_t TxRecord::setUuid(std::string uuid) {
  Uuid = std::move(uuid);
  Mtid = Uuid.empty() ? 0 : korvex::baselib::util::hash::Hash64Str(Uuid);
  return Mtid;
}

}  // namespace korvex::baselib::lang::service
