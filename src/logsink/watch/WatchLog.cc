#include "logsink/watch/WatchLog.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <nlohmann/json.hpp>
#include <utility>

#include "agent/config/Config.h"
#include "agent/counter/meter/meter.h"
#include "agent/secure/SecurityMaster.h"
#include "baselib/lang/pack/LogSinkPack.h"
#include "baselib/lang/value/TextValue.h"
#include "baselib/util/dateutil/dateutil.h"
#include "baselib/util/stringutil/stringutil.h"
#include "error/error.h"
#include "logsink/watch/AppLogPrecheck.h"
#include "logsink/watch/LineReader.h"
#include "logsink/zip/PackPool.h"
#include "util/logutil/logutil.h"

namespace korvex::logsink::watch {
namespace {

namespace pack = korvex::baselib::lang::pack;
namespace value = korvex::baselib::lang::value;
namespace logutil = korvex::util::logutil;

// The header's tags and nothing else, on a new pack or one used before. The tag hash names the
// tag bytes on the wire (the collector keys tag sets by it): a pack from the pool that carries
// the header's hash over as many tags holds the header's tags already, and its map is not
// touched. Any other pack takes them under its map's lock.
void SetTags(pack::LogSinkPack& p, const PackHeader& head) {
  if (!p.Fields.IsEmpty()) p.Fields.Clear();
  if (head.TagHash != 0 && p.TagHash == head.TagHash &&
      p.Tags.Size() == static_cast<int64_t>(head.Tags.size())) {
    return;
  }
  p.Tags.Assign(head.Tags);
}

// Most lines begin and end with a printable character that no trim removes: they are not
// handed to the trim at all.
std::string_view Trim(std::string_view line) {
  const auto kept = [](char c) {
    return static_cast<unsigned char>(c) > ' ' && static_cast<unsigned char>(c) < 0x7f;
  };
  if (!line.empty() && kept(line.front()) && kept(line.back())) return line;
  return korvex::baselib::util::stringutil::TrimSpace(line);
}

// Stores v unless it is there already: a field a pack from the pool holds from its last line is
// then only read, and its cache line is not taken back from the thread that sent the pack.
template <typename T, typename U>
void Keep(T& field, const U& v) {
  if (field != v) field = v;
}

// The lines a normal-mode pass takes at most.
int64_t PassLines(const korvex::agent::config::Config& conf) {
  return int64_t{std::max(conf.ConfLogSink.WatchLogReadCount, 1)} *
         std::max(conf.ConfLogSink.WatchLogLineSize, 1);
}

// The bytes one reader of a count reads: between two, the count asks whether it may go on, so
// that a large backlog (its pages not cached, it may be read from the disk at a few hundred MB a
// second) holds up neither a pass nor the stop.
constexpr int64_t kCountChunk = int64_t{4} << 20;

// The lines of [pos, size) of the file at fd that are not blank, as a pass takes them.
struct Counted {
  int64_t lines = 0;   // complete ones
  int64_t end = 0;     // just after the last of them
  bool whole = false;  // counted to size: what lies past end is the unfinished last line
  bool rest = false;   // whole, and that line is not blank
};
// Reads at most what allow(bytes it would read next) grants each time (0: no more); where it
// stopped short, what lies past end is not known.
template <typename Allow>
Counted CountLines(int fd, std::string_view name, int64_t pos, int64_t size, Allow&& allow,
                   LineReader::Mark* mark = nullptr) {
  Counted c{.end = pos};
  while (c.end < size) {
    const int64_t grant = allow(std::min(size - c.end, kCountChunk));
    if (grant <= 0) return c;
    const int64_t to = c.end + grant;
    LineReader reader(fd, name, c.end, to, nullptr, INT64_MAX, mark);
    std::string_view line;
    while (reader.Next(line)) c.lines += !Trim(line).empty();
    // Truncated meanwhile: the next look tells it.
    if (reader.Cut()) {
      c.end = reader.Pos();
      return c;
    }
    if (to == size) {
      c.end = reader.Pos();
      c.rest = !Trim(reader.Rest()).empty();
      break;
    }
    // A chunk is longer than the longest line: every reader takes a line or a piece of one.
    if (reader.Pos() <= c.end) return c;
    c.end = reader.Pos();
  }
  c.whole = true;
  return c;
}

// The lines a watcher that gives the file up loses of it, the unfinished last one included.
int64_t UnreadLines(int fd, std::string_view name, int64_t pos, int64_t size) {
  const Counted c = CountLines(fd, name, pos, size, [](int64_t want) { return want; });
  return c.lines + c.rest;
}

// The NUL bytes a pass of either mode reads at most to skip them: as many as its lines could
// hold, so that a run of them (or a hole the file system does not report) holds the watcher
// thread up no longer than a pass of long lines, and the next pass goes on.
int64_t PassNulBytes(const korvex::agent::config::Config& conf) {
  constexpr int64_t kLine = static_cast<int64_t>(MAX_LINE_SIZE);
  const int64_t lines = PassLines(conf);
  return lines > INT64_MAX / kLine ? INT64_MAX : lines * kLine;
}

}  // namespace

uint64_t NewReuseMark() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

bool PackHeader::SameAs(const PackHeader& o) const {
  if (Pcode != o.Pcode || Oid != o.Oid || Okind != o.Okind || Onode != o.Onode ||
      TagHash != o.TagHash || Tags.size() != o.Tags.size()) {
    return false;
  }
  for (size_t i = 0; i < Tags.size(); ++i) {
    const auto& [name, v] = Tags[i];
    const auto& [other_name, other_v] = o.Tags[i];
    if (name != other_name || v == nullptr || !v->Equals(other_v.get())) return false;
  }
  return true;
}

Outbox::Outbox(PassRoad& road, int64_t& filePos, int64_t& passed, int64_t line)
    : road_(road), filePos_(filePos), passed_(passed), restart_(BATCH), line_(line) {}

Outbox::~Outbox() {
  std::move(taken_.begin(), taken_.end(), std::back_inserter(slots_));
  std::erase(slots_, nullptr);
  if (!slots_.empty()) korvex::logsink::zip::GetPackPool().Give(slots_);
  if (more_) {
    // A pass left early (a throw): its taker is woken all the same.
    try {
      (void)road_.Put({});
    } catch (const std::exception& e) {
      logutil::Println("KX-LOGS-001", "Outbox ", e.what());
    }
  }
}

int64_t Outbox::Now() { return korvex::baselib::util::dateutil::Now(); }

void Outbox::Refill() {
  auto& pool = korvex::logsink::zip::GetPackPool();
  if (empty_) {
    // The pool hands a whole batch over by moving its vector into the empty slots.
    const size_t got = dry_ ? 0 : pool.Take(slots_, BATCH);
    dry_ = got < BATCH;
    slots_.resize(BATCH);
    empty_ = false;
    if (got > 0) {
      ready_ = got;
      return;
    }
  } else {
    if (n_ == slots_.size()) {
      slots_.emplace_back();
      restart_.emplace_back();
    }
    if (!dry_) {
      size_t empty = 0;
      for (size_t i = n_; i < slots_.size(); ++i) empty += slots_[i] == nullptr ? 1 : 0;
      dry_ = pool.Take(taken_, empty) < empty;
      for (size_t i = n_; i < slots_.size() && !taken_.empty(); ++i) {
        if (slots_[i]) continue;
        slots_[i] = std::move(taken_.back());
        taken_.pop_back();
      }
    }
  }
  if (!slots_[n_]) slots_[n_] = std::make_shared<pack::LogSinkPack>();
  ready_ = n_ + 1;
  while (ready_ < slots_.size() && slots_[ready_]) ++ready_;
}

bool Outbox::Flush(Restart done) {
  // After a full batch even an empty one is handed over: it tells the sink that the pass ends.
  const std::span<PackPtr> batch(slots_.data(), n_);
  const size_t taken = batch.empty() && !more_ ? 0 : road_.Put(batch);
  const bool all = taken >= batch.size();
  more_ = all && batch.size() == BATCH;
  const Restart at = all ? done : restart_[taken];
  filePos_ = at.pos;
  passed_ = at.lines;
  // What the sink took is its own now, and what it refused is not sent: no slot keeps either.
  // Where the batch used every slot, the next one takes a whole batch from the pool at once.
  empty_ = n_ == slots_.size();
  if (empty_) {
    slots_.clear();
  } else {
    for (PackPtr& p : batch) p.reset();
  }
  n_ = 0;
  ready_ = 0;
  dry_ = false;
  if (slots_.size() > BATCH) {
    std::erase(slots_, nullptr);
    if (slots_.size() > BATCH) {
      std::vector<PackPtr> over(std::make_move_iterator(slots_.begin() + BATCH),
                                std::make_move_iterator(slots_.end()));
      korvex::logsink::zip::GetPackPool().Give(over);
    }
    slots_.resize(BATCH);
    restart_.resize(BATCH);
  }
  return all;
}

std::string LastPathElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

WatchLog::WatchLog(std::string id) : Id(std::move(id)), Category(LastPathElement(Id)) {}

void WatchLog::Config(const std::string& id, const std::string& file) {
  Category = LastPathElement(id);
  FileName = file;
  LetGo();
}

void WatchLog::Activate() {
  if (!Activated) {
    // The file's size now; one that is not there yet is new content when it appears.
    FilePos = look(true) ? static_cast<int64_t>(*FileSize) : 0;
  }
  Activated = true;
}

void WatchLog::ActivateFirst() {
  if (!Activated) FilePos = 0;
  Activated = true;
}

void WatchLog::Stop() {
  Activated = false;
  LetGo();
}

void WatchLog::LetGo() {
  file_.Reset();
  left_.clear();
  passing_.clear();
  folder_.Reset();
}

void WatchLog::Reset() {
  FilePos = -1;
  left_.clear();
  passing_.clear();
}

void WatchLog::Follow(std::shared_ptr<FolderEvents> events) {
  if (folder_.events == events) return;
  folder_.Reset();
  passing_.clear();
  folder_.events = std::move(events);
}

void WatchLog::watchFolder() {
  if (!folder_.events || folder_.wd >= 0) return;
  std::string folder = std::filesystem::path(FileName).parent_path().string();
  if (folder.empty()) folder = ".";
  int err = 0;
  folder_.wd = folder_.events->Watch(folder, &err);
  // A folder not there yet is watched once it is; what appears in it then is found by a look.
  if (folder_.wd >= 0 || err == ENOENT || err == ENOTDIR) {
    folder_refused_ = false;
  } else if (!folder_refused_) {
    folder_refused_ = true;
    logutil::Println("KX-LOGS-009", "The folder of ", FileName, " cannot be watched, ",
                     korvex::ErrnoText(err),
                     ": a file that passes through the name between two looks is not seen");
  }
}

bool WatchLog::look(bool quiet) {
  // Watched before the name is opened: a file that comes to it later is told.
  watchFolder();
  // A link at the name could lead to any file the agent may read, and a FIFO would block the
  // open and with it every other watcher.
  Descriptor at{::open(FileName.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
  struct stat st {};
  const int err = !at ? errno : ::fstat(at.Get(), &st) != 0 ? errno : 0;
  const char* refused = err == ELOOP                       ? "a symbolic link"
                        : err == 0 && !S_ISREG(st.st_mode) ? "not a regular file"
                                                           : nullptr;
  const bool found = err == 0 && refused == nullptr;
  const bool other = found && (st.st_ino != FileInode || st.st_dev != file_dev_);
  const bool gone = refused != nullptr || err == ENOENT || err == ENOTDIR;
  if (file_ && (other || gone)) leave();
  if (found) {
    refused_ = false;
    if (other) {
      const auto back = std::find_if(left_.begin(), left_.end(), [&](const Left& l) {
        return l.ino == st.st_ino && l.dev == st.st_dev;
      });
      if (back != left_.end()) {
        // A file that left the name and came back (a rotation undone, two files swapped by
        // renames): read on from its place, not again from its start.
        FilePos = back->pos;
        place_ = std::move(back->place);
        left_.erase(back);
      } else {
        place_ = Place{};
        // Another file at the name (a rotation that created a new one): read from its start.
        if (FileInode != 0 && FilePos > 0) FilePos = 0;
      }
    }
    FileInode = st.st_ino;
    file_dev_ = st.st_dev;
    FileSize = st.st_size;
    file_ = std::move(at);
    return true;
  }
  if (gone) {
    // Whatever regular file stands at the name later was written after this look.
    FileSize.reset();
    FileInode = 0;
    FilePos = 0;
    place_ = Place{};
  }
  if (refused != nullptr) {
    if (!refused_) {
      logutil::Infoln("KX-LOGS-005", "Refused ", FileName, ", ", refused,
                      "; it is read again once a regular file stands there");
    }
    refused_ = true;
  } else if (!quiet && (err == ENOENT || err == ENOTDIR)) {
    logutil::Println("KX-LOGS-002", "File not found ", FileName, ", Error ",
                     korvex::ErrnoText(err));
  } else if (!quiet) {
    logutil::Println("KX-LOGS-003", "Open Error ", ",err=", korvex::ErrnoText(err));
  }
  return false;
}

void WatchLog::leave() {
  // Followed from its end, not yet found there: nothing of it to read.
  if (FilePos >= 0 && file_) {
    left_.push_back(Left{.fd = std::move(file_),
                         .dev = file_dev_,
                         .ino = FileInode,
                         .pos = FilePos,
                         .place = std::move(place_)});
  }
  file_.Reset();
  place_ = Place{};
}

void WatchLog::arrive(Descriptor fd, const struct stat& st) {
  // Followed from its end after a reset: only what the name holds at the next look counts.
  if (FilePos < 0) return;
  if (st.st_ino == FileInode && st.st_dev == file_dev_) {
    if (!file_) file_ = std::move(fd);
    return;
  }
  // Already followed: its place is kept, and a look takes it back once it is at the name again.
  for (const Left& l : left_) {
    if (l.ino == st.st_ino && l.dev == st.st_dev) return;
  }
  leave();
  file_ = std::move(fd);
  place_ = Place{};
  FileInode = st.st_ino;
  file_dev_ = st.st_dev;
  FileSize = st.st_size;
  FilePos = 0;
}

void WatchLog::Seen(const FolderEvents::Event& e) {
  if (e.wd < 0 || (e.mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF))) {
    // Events lost (the manager logs it), or the folder itself gone or moved: where the files
    // that came to the name stand can no longer be told. The folder is watched again at the
    // next look.
    if (e.wd >= 0) {
      folder_.Reset();
      for (const Passing& p : passing_) {
        if (!p.confirmed) {
          logutil::Println("KX-LOGS-008", "A file that passed through ", FileName,
                           " may not be read: its folder was removed or moved");
          break;
        }
      }
    }
    std::erase_if(passing_, [](const Passing& p) { return !p.confirmed; });
    return;
  }
  if (e.name.empty()) return;
  const std::string base = LastPathElement(FileName);
  const bool in = (e.mask & (IN_CREATE | IN_MOVED_TO)) != 0;
  bool followed = false;  // a file followed came back to the name
  for (Passing& p : passing_) {
    if (p.fd && !p.confirmed && in && p.opened == e.name) p.entered = true;
    if (!p.gone.empty() || p.confirmed) continue;
    if (p.cookie != 0) {
      if ((e.mask & IN_MOVED_TO) && e.cookie == p.cookie) {
        p.name = e.name;
        p.cookie = 0;
        p.misses = 0;
        followed = followed || e.name == base;
      }
      continue;
    }
    if (p.name != e.name) continue;
    if (e.mask & IN_MOVED_FROM) {
      p.cookie = e.cookie;
      p.name.clear();
    } else if (e.mask & IN_DELETE) {
      p.gone = "removed";
    } else if (in) {
      p.gone = "renamed over";
    }
  }
  if (in && !followed && e.name == base) {
    // A bound on the files followed at once: a flood of files made at the name loses the oldest.
    if (passing_.size() >= LEFT_FILES_MOST) {
      for (Passing& p : passing_) {
        if (p.gone.empty() && !p.confirmed) {
          p.gone = "more files passed through the name than are followed at once";
          break;
        }
      }
    }
    passing_.push_back(Passing{.name = std::string(e.name)});
  }
}

bool WatchLog::Open(int64_t now) {
  // Confirmed where no file came to the name it was opened at until these events were read: the
  // name held that one file from the events before the open to these.
  for (Passing& p : passing_) {
    if (!p.fd || p.confirmed) continue;
    if (p.entered) {
      p.fd.Reset();
      p.entered = false;
    } else {
      p.confirmed = true;
    }
  }
  // In the order they came to the name.
  bool arrived = false;
  while (!passing_.empty() && (passing_.front().confirmed || passing_.front().refused ||
                               !passing_.front().gone.empty())) {
    Passing& p = passing_.front();
    if (p.confirmed) {
      arrive(std::move(p.fd), p.st);
      arrived = true;
    } else if (!p.refused) {
      logutil::Println("KX-LOGS-008", "A file that passed through ", FileName,
                       " was gone before it could be read: ", p.gone);
    }
    passing_.pop_front();
  }
  if (arrived) bound(now);
  bool waiting = false;
  const std::filesystem::path folder = std::filesystem::path(FileName).parent_path();
  for (Passing& p : passing_) {
    if (p.confirmed || p.fd || p.refused || !p.gone.empty()) continue;
    if (p.cookie != 0) {
      // Its IN_MOVED_TO follows the IN_MOVED_FROM at once unless it left the folder.
      if (p.moved) p.gone = "moved out of the folder";
      p.moved = true;
      continue;
    }
    const std::string path = (folder / p.name).string();
    Descriptor at{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
    const int err = !at ? errno : ::fstat(at.Get(), &p.st) != 0 ? errno : 0;
    if (err == 0 && S_ISREG(p.st.st_mode)) {
      p.fd = std::move(at);
      p.opened = p.name;
      waiting = true;
    } else if (err == 0 || err == ELOOP) {
      p.refused = true;  // not a regular file: a look refuses it at the name, and logs it
    } else if (err != ENOENT || ++p.misses > 1) {
      // Missing without an event that tells where it went: events were lost.
      p.gone = korvex::ErrnoText(err);
    }
  }
  std::erase_if(passing_, [](const Passing& p) { return p.refused; });
  return waiting;
}

void WatchLog::bound(int64_t now) {
  if (left_.size() <= LEFT_FILES) return;
  std::erase_if(left_, [&](Left& l) { return leftSize(l, now) < 0; });
  while (left_.size() > LEFT_FILES) {
    // The first of those unchanged longest: the oldest where they tie.
    const auto quiet = std::min_element(
        left_.begin(), left_.end(), [](const Left& a, const Left& b) { return a.since < b.since; });
    const bool written = now - quiet->since < LEFT_QUIET_MILLIS;
    if (written && left_.size() <= LEFT_FILES_MOST) return;
    if (written) {
      giveUp(*quiet,
             "more files that are still written left the name than are read at once; what is "
             "added to it later is not read",
             true);
    } else {
      giveUp(*quiet, "more files left the name than are kept once their writers moved on");
    }
    left_.erase(quiet);
  }
}

void WatchLog::giveUp(const Left& left, std::string_view why, bool always) {
  // A file found shorter than the place in it would be read again from its start.
  const int64_t lines =
      UnreadLines(left.fd.Get(), FileName, left.pos > left.size ? 0 : left.pos, left.size);
  if (lines == 0 && !always) return;
  korvex::agent::counter::meter::GetInstanceMeterSelf().AddWatchlogDropped(lines);
  // Written for each file given up, whatever was logged before.
  logutil::Infoln("KX-LOGS-007", "Gave up ", lines, " unread lines of an earlier file of ",
                  FileName, ": ", why);
}

int64_t WatchLog::CountUnread(CountBudget& budget) {
  int64_t lines = 0;
  int64_t bytes = 0;
  int64_t thrown = 0;  // counted by a truncation found now
  const auto allow = [&budget](int64_t want) -> int64_t {
    if (budget.bytes <= 0 || korvex::baselib::util::dateutil::SystemNow() >= budget.until) return 0;
    const int64_t n = std::min(want, budget.bytes);
    budget.bytes -= n;
    return n;
  };
  const auto unread = [&](int fd, Place& at, int64_t& pos, bool earlier) {
    struct stat st {};
    if (fd < 0 || pos < 0 || ::fstat(fd, &st) != 0) return;
    // A file truncated since the last look is counted as the next pass would have found it: what
    // it threw away, then all it holds now.
    thrown += truncated(fd, at, pos, st.st_size, earlier);
    // What was counted ahead of the place is not read again.
    int64_t from = pos;
    if (at.from == pos && at.to > pos && at.to <= st.st_size) {
      lines += std::max<int64_t>(at.lines, 0);
      from = at.to;
    }
    const Counted c = CountLines(fd, FileName, from, st.st_size, allow);
    lines += c.lines;
    if (c.whole) {
      lines += c.rest;
    } else {
      bytes += st.st_size - c.end;
    }
  };
  unread(file_.Get(), place_, FilePos, false);
  for (Left& l : left_) unread(l.fd.Get(), l.place, l.pos, true);
  auto& meter = korvex::agent::counter::meter::GetInstanceMeterSelf();
  if (lines > 0) meter.AddWatchlogDropped(lines);
  if (bytes > 0) meter.AddWatchlogDroppedBytes(bytes);
  if (lines > 0 || bytes > 0) {
    // Written for each file, whatever was logged before: one file's line never stands for
    // another's.
    logutil::Infoln("KX-LOGS-011", "Left ", lines, " unread lines of ", FileName,
                    " at the stop, and ", bytes,
                    " bytes more: the agent started again follows the file from its end");
  }
  return lines + thrown;
}

int64_t WatchLog::leftSize(Left& left, int64_t now) {
  struct stat st {};
  if (::fstat(left.fd.Get(), &st) != 0) return -1;
  if (st.st_size != left.size) {
    left.size = st.st_size;
    left.since = now;
  }
  return left.size;
}

void WatchLog::Process(int64_t now, const korvex::agent::config::Config& conf, PassRoad& road) {
  Look(now, conf, road);
  Read(now, conf, road);
}

void WatchLog::Process(int64_t now, const korvex::agent::config::Config& conf,
                       const PackSink& sink) {
  PassRoad road(sink, RoomWait{});
  Process(now, conf, road);
}

void WatchLog::Look(int64_t now, const korvex::agent::config::Config& conf, const PassRoad& road) {
  // Records found by a pattern no longer in force: lines again, until the new one finds one.
  if (trxLogFound && GetSettings()->AppLogPattern != records_by_) trxLogFound = false;
  if (trxLogFound) {
    lookAll(now, conf, road, true);
  } else {
    logutil::Guard(
        "KX-LOGS-001", " Recover", [&] { lookAll(now, conf, road, false); },
        logutil::GuardStack::kWith);
  }
}

void WatchLog::Read(int64_t now, const korvex::agent::config::Config& conf, PassRoad& road) {
  if (trxLogFound) {
    processMultilineLogs(now, conf, road);
  } else {
    process(now, conf, road);
  }
}

void WatchLog::process(int64_t now, const korvex::agent::config::Config& conf, PassRoad& road) {
  logutil::Guard(
      "KX-LOGS-001", " Recover", [&] { pass(now, conf, road, false); }, logutil::GuardStack::kWith);
}

void WatchLog::processMultilineLogs(int64_t now, const korvex::agent::config::Config& conf,
                                    PassRoad& road) {
  pass(now, conf, road, true);
}

void WatchLog::lookAll(int64_t now, const korvex::agent::config::Config& conf, const PassRoad& road,
                       bool records) {
  found_ = false;
  // The stop counts what is left: from the place, as the pass leaves it.
  if (road.Stopping()) return;
  const bool found = look(records);
  bound(now);
  if (found && FilePos == -1) {  // followed from its end: the pass reads nothing
    FilePos = *FileSize;
    return;
  }
  // At every look, also one that reads nothing: the size it saw is what a truncation throws away.
  // While the road holds the watcher back, the look counts the lines past the place too: every
  // pass, at its start, however long the reads then wait for room.
  const int64_t most = PassNulBytes(conf);
  const auto at = [&](int fd, Place& place, int64_t& pos, int64_t size, bool earlier) {
    truncated(fd, place, pos, size, earlier);
    place.passed = 0;
    settle(fd, place, pos, pos, size, held_, most, road);
  };
  for (auto l = left_.begin(); l != left_.end();) {
    const int64_t size = leftSize(*l, now);
    if (size < 0) {
      l = left_.erase(l);
      continue;
    }
    at(l->fd.Get(), l->place, l->pos, size, true);
    ++l;
  }
  if (found) at(file_.Get(), place_, FilePos, *FileSize, false);
  found_ = found;
}

struct WatchLog::Pass {
  PassRoad& road;
  const AppLogSettings& settings;
  const PackHeader& head;
  const AppLogPrecheck& check;
  int64_t max_nul;
};

void WatchLog::pass(int64_t now, const korvex::agent::config::Config& conf, PassRoad& road,
                    bool records) {
  if (road.Stopping()) return;
  const bool found = found_;
  if (!found && left_.empty()) return;
  const bool due = records || now >= LastCheckTime + CheckInterval;
  if (due && !records) LastCheckTime = now;
  // Held back: a look counts ahead until a read finds room again.
  if (due) held_ = road.Held();
  if (left_.empty() && *FileSize == FilePos) return;
  const auto settings = GetSettings();
  const Pass p{road, *settings, header(conf), AppLogPrecheck::For(settings->AppLogPattern),
               PassNulBytes(conf)};
  int64_t lines = PassLines(conf);
  // Whether the pass reads on after the file: it ran out of lines, in the same mode. Once the
  // road is held, the files are only settled.
  bool on = due && !road.Held();
  const auto read = [&](int fd, Place& at, int64_t& pos, int64_t size) {
    const int64_t start = pos;
    at.passed = 0;
    if (on && !road.Held()) {
      const bool ended =
          records ? sendRecords(fd, at, pos, size, p) : sendLines(fd, at, pos, size, lines, p);
      on = ended && trxLogFound == records;
    }
    settle(fd, at, start, pos, size, road.Held(), p.max_nul, road);
    if (due && road.Held()) held_ = true;
  };
  // What the files that left the name hold comes before anything of the file at it, the oldest
  // first. Those after the one the pass stopped at are not read, only settled. A truncation since
  // the look is found by the readers' marks.
  for (auto l = left_.begin(); l != left_.end();) {
    const int64_t size = leftSize(*l, now);
    if (size < 0) {
      l = left_.erase(l);
      continue;
    }
    read(l->fd.Get(), l->place, l->pos, size);
    // Read to its end: kept while its writer may still add to it.
    if (on && now - l->since >= LEFT_QUIET_MILLIS) {
      giveUp(*l, "its last line left unfinished");
      l = left_.erase(l);
    } else {
      ++l;
    }
  }
  if (found) read(file_.Get(), place_, FilePos, *FileSize);
}

// A file was truncated since the last look when it is now shorter than the place, or no longer
// holds the mark (LineReader::Mark) a reader last took at the end of what it read, or before any
// reader the look before took before the place: the last whole line there and the text after it,
// at least 64 bytes. So a file truncated and written past the place again between two looks is
// told too, also one of lines of one width whose differing part (a number, a time stamp) comes
// first. (The folder's events cannot tell it: a truncation and a write are both IN_MODIFY.) What
// it cannot tell is a file written again with the very text it held there: the same bytes, or
// lines with nothing in them that changes. A second mark at the file's start would add only a
// rewrite alike at the place but not at the start, and would take a file whose writer keeps a
// header at its start up to date for truncated, sending all of it again.
int64_t WatchLog::truncated(int fd, Place& at, int64_t& pos, int64_t size, bool earlier) {
  int64_t lines = 0;
  if (size < pos || !at.mark.Holds(fd)) {
    // What lay unread past the place: its lines as far as they were counted ahead while the road
    // held the watcher back, the rest (an unfinished line, what no count reached) in bytes.
    const bool counted = at.from == pos && at.to >= pos;
    lines = counted ? std::max<int64_t>(at.lines, 0) : 0;
    const int64_t told = counted ? at.to : pos;
    const int64_t bytes = std::max<int64_t>(at.seen - told, 0);
    auto& meter = korvex::agent::counter::meter::GetInstanceMeterSelf();
    if (lines > 0) meter.AddWatchlogDropped(lines);
    if (bytes > 0) meter.AddWatchlogDroppedBytes(bytes);
    // Written for each truncation of each file, whatever was logged before: what was written
    // after the last look is lost without a count, and only this line tells where to look.
    logutil::Infoln("KX-LOGS-010", earlier ? "An earlier file of " : "", FileName,
                    " was truncated and is read again from its start; of what lay unread in it, ",
                    lines, " lines are counted dropped and ", bytes,
                    " bytes more were not read; it held ", at.seen,
                    " bytes at the watcher's last look, and what was written to it after that is "
                    "only in a copy, where a rotation made one");
    pos = 0;
    at = Place{};
  }
  at.seen = size;
  if (at.mark.at < 0) at.mark.Take(fd, pos);
  return lines;
}

void WatchLog::settle(int fd, Place& at, int64_t start, int64_t pos, int64_t size, bool held,
                      int64_t most, const PassRoad& road) {
  if (at.from != pos) {
    // The lines the pass took are no longer ahead of the place.
    if (at.from == start && pos <= at.to) {
      at.lines -= at.passed;
    } else {
      at.to = pos;
      at.lines = 0;
    }
    at.from = pos;
  }
  // A count reads at most as many bytes as a pass may read of NUL bytes: a backlog holds the
  // thread up no longer than a pass of the longest lines does.
  if (held && at.to < size) {
    const Counted c = CountLines(
        fd, FileName, at.to, size,
        [&](int64_t want) -> int64_t {
          if (road.Stopping()) return 0;
          const int64_t n = std::min(want, most);
          most -= n;
          return n;
        },
        &at.mark);
    at.lines += c.lines;
    at.to = c.end;
  }
}

bool WatchLog::sendLines(int fd, Place& at, int64_t& pos, int64_t size, int64_t& lines,
                         const Pass& p) {
  LineReader reader(fd, FileName, pos, size, &p.check, p.max_nul, &at.mark);
  PrecheckCursor precheck(p.check);
  Outbox out(p.road, pos, at.passed, size);
  const PackHeader& head = p.head;
  const AppLogSettings& settings = p.settings;
  // Without words every line is sent: no call through the word filter.
  const bool every_line = Words.empty();
  const int64_t most = lines;
  bool ended = false;
  int64_t taken = 0;
  while (taken < most) {
    const int64_t start = reader.Pos();
    std::string_view line;
    if (!reader.Next(line)) {
      ended = reader.Ended();
      break;
    }
    const std::string_view text = Trim(line);
    if (!text.empty()) {
      // Most reads hold no anchor at all: their lines skip the check.
      const bool app_log = !reader.NoPieceBuffered() &&
                           precheck.MayMatchFound(reader.OffsetOf(text.data()), text.size(),
                                                  [&] { return reader.FindPiece(text.data()); });
      if (every_line) {
        send(text, {start, taken}, head, settings, app_log, out);
      } else {
        parseAndSend(text, {start, taken}, head, settings, app_log, out);
      }
      ++taken;
      // Only an app-log record finds it: the rest of the file is read as records.
      if (app_log && trxLogFound) break;
    }
    // Refused: the lines from the first refused one on are read again at the next pass.
    if (out.Full() && !out.Flush({reader.Pos(), taken})) {
      lines -= taken;
      return false;
    }
  }
  lines -= taken;
  return out.Flush({reader.Pos(), taken}) && ended;
}

bool WatchLog::sendRecords(int fd, Place& at, int64_t& pos, int64_t size, const Pass& p) {
  const RE2& pattern = *p.settings.AppLogPattern;
  PrecheckCursor precheck(p.check);
  LineReader reader(fd, FileName, pos, size, &p.check, p.max_nul, &at.mark);
  Outbox out(p.road, pos, at.passed, size);
  std::string record;
  Restart record_start{pos, 0};
  int64_t taken = 0;  // lines that are not blank, as a pass of lines counts them
  int32_t count = 0;
  for (;;) {
    const Restart line_start{reader.Pos(), taken};
    std::string_view line;
    if (!reader.Next(line)) break;
    ++count;
    taken += !Trim(line).empty();
    const bool starts = precheck.MayMatchFound(reader.OffsetOf(line.data()), line.size(), [&] {
      return reader.FindPiece(line.data());
    }) && RE2::PartialMatch(line, pattern);
    if ((starts || count > p.settings.LogSendThreshold) && !record.empty()) {
      parseAndSend(record, record_start, p.head, p.settings, true, out);
      record.clear();
      count = 0;
      if (out.Full() && !out.Flush(line_start)) return false;
    }
    if (record.empty()) record_start = line_start;
    if (!record.empty()) record += '\n';
    record.append(line.data(), line.size());
  }
  if (!record.empty()) parseAndSend(record, record_start, p.head, p.settings, true, out);
  return out.Flush({reader.Pos(), taken}) && reader.Ended();
}

void WatchLog::parseAndSend(std::string_view text, Restart restart, const PackHeader& head,
                            const AppLogSettings& settings, bool app_log, Outbox& out) {
  if (Words.empty()) return send(text, restart, head, settings, app_log, out);
  for (const std::string& word : Words) {
    if (text.find(word) != std::string_view::npos)
      send(text, restart, head, settings, app_log, out);
  }
}

const PackHeader& WatchLog::header(const korvex::agent::config::Config& conf) {
  PackHeader h;
  const auto& identity = korvex::agent::secure::GetSecurityMaster();
  h.Pcode = identity.PCODE();
  h.Oid = identity.OID();
  h.Okind = conf.OKIND;
  h.Onode = conf.ONODE;
  h.Tags.emplace_back("file", value::NewTextValue(FileName));
  if (std::string oname = identity.ONAME(); !oname.empty()) {
    h.Tags.emplace_back("oname", value::NewTextValue(std::move(oname)));
  }
  if (conf.OKIND != 0) h.Tags.emplace_back("okindName", value::NewTextValue(conf.OKIND_NAME));
  if (conf.ONODE != 0) h.Tags.emplace_back("onodeName", value::NewTextValue(conf.ONODE_NAME));
  pack::LogSinkPack tagged;
  tagged.Tags.Assign(h.Tags);
  (void)tagged.ResetTagHash();
  h.TagHash = tagged.TagHash;
  if (header_.Mark != 0 && header_category_ == Category && h.SameAs(header_)) return header_;
  h.Mark = NewReuseMark();
  header_ = std::move(h);
  header_category_ = Category;
  return header_;
}

void WatchLog::send(std::string_view text, Restart restart, const PackHeader& head,
                    const AppLogSettings& settings, bool app_log, Outbox& out) {
  pack::LogSinkPack& p = out.Next(restart);
  if (app_log || p.ReuseMark != head.Mark) [[unlikely]] {
    setFixed(p, text, head, settings, app_log);
  }
  Keep(p.Time, out.Time());
  // Sized first, then copied over: a pooled buffer mostly has this length already, and the text
  // never lies in it (it is in the read buffer), so the copy needs no check for overlap.
  if (p.Content.size() != text.size()) p.Content.resize(text.size());
  std::memcpy(p.Content.data(), text.data(), text.size());
  Keep(p.Line, out.Line());
}

void WatchLog::setFixed(pack::LogSinkPack& p, std::string_view text, const PackHeader& head,
                        const AppLogSettings& settings, bool app_log) {
  Keep(p.Category, Category);
  p.From = pack::LogSinkPack::Origin::kWatchedFile;
  Keep(p.Pcode, head.Pcode);
  Keep(p.Oid, head.Oid);
  Keep(p.Okind, head.Okind);
  Keep(p.Onode, head.Onode);
  SetTags(p, head);
  // Tags an app-log record adds are hashed when the pack is written.
  Keep(p.TagHash, app_log ? 0 : head.TagHash);
  p.ReuseMark = app_log ? 0 : head.Mark;
  if (app_log && ApplyAppLog(&p, text, settings)) {
    trxLogFound = true;
    records_by_ = settings.AppLogPattern;
  }
}

bool WatchLog::ApplyAppLog(pack::LogSinkPack* p, std::string_view text,
                           const AppLogSettings& settings) {
  if (p == nullptr || text.empty()) return false;
  const RE2& re = *settings.AppLogPattern;
  if (re.NumberOfCapturingGroups() < 1) return false;
  if (!AppLogPrecheck::For(settings.AppLogPattern).MayMatch(text)) return false;
  bool applied = false;
  re2::StringPiece in(text.data(), text.size());
  std::string group;
  while (!in.empty()) {
    const char* before = in.data();
    if (!RE2::FindAndConsume(&in, re, &group)) break;
    if (in.data() == before) in.remove_prefix(1);  // an empty match: step over it
    if (group.empty()) continue;
    // A record that does not read is ordinary input: its line is sent without its tags, and the
    // cause is logged only when asked for.
    std::string cause;
    const auto json = nlohmann::json::parse(group, nullptr, false);
    std::vector<std::pair<std::string, std::string>> members;
    if (json.is_discarded() || !json.is_object()) {
      cause = "not a JSON object: " + group;
    } else {
      for (const auto& [key, value] : json.items()) {
        if (!value.is_string()) {
          cause = "the value of " + key + " is no text";
          break;
        }
        members.emplace_back(key, value.get<std::string>());
      }
    }
    if (!cause.empty()) {
      if (settings.DebugAppLogParser) logutil::Println("KX-ALP-39", "Error :", cause);
      continue;
    }
    for (auto& [key, value] : members) {
      if (key == settings.TxIdTag) p->Category = settings.AppLogCategory;
      p->Tags.PutString(std::move(key), std::move(value));
    }
    applied = true;
  }
  return applied;
}

std::string WatchLog::ToString() const {
  std::string words;
  for (const std::string& w : Words) words += (words.empty() ? "" : " ") + w;
  return "WatchLog [id= " + Id + " , activaqted= " + (Activated ? "true" : "false") +
         " , file= " + FileName + " , file_pos= " + std::to_string(FilePos) + " , words= [" +
         words + "] ]";
}

}  // namespace korvex::logsink::watch
