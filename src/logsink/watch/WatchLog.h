#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "baselib/lang/pack/LogSinkPack.h"
#include "logsink/watch/Descriptor.h"
#include "logsink/watch/FolderEvents.h"
#include "logsink/watch/LineReader.h"
#include "logsink/watch/watch.h"

namespace korvex::agent::config {
struct Config;
}  // namespace korvex::agent::config

namespace korvex::baselib::lang::value {
class Value;
}  // namespace korvex::baselib::lang::value

namespace korvex::logsink::watch {

/// What every pack of one pass shares: the identity and the fixed tags, their values made once
/// and shared by the packs (nothing changes a pack's tag values after it is built).
struct PackHeader {
  int64_t Pcode = 0;
  int32_t Oid = 0;
  int32_t Okind = 0;
  int32_t Onode = 0;
  std::vector<std::pair<std::string, std::shared_ptr<korvex::baselib::lang::value::Value>>> Tags;
  /// The hash of Tags as a pack writes them, made once: a pack with these tags alone carries it,
  /// so its tags are not written out a second time to be hashed for every line.
  int64_t TagHash = 0;
  /// The reuse mark of a pack set from this header and a category (see LogSinkPack).
  uint64_t Mark = 0;

  /// Equal identity, tags (names and values, in order) and tag hash.
  bool SameAs(const PackHeader& other) const;
};

/// A mark that no other caller gets.
uint64_t NewReuseMark();

/// Where a pack's line starts in the file, and the lines that are not blank its pass took before.
struct Restart {
  int64_t pos;
  int64_t lines;
};

/// The packs of a pass not yet handed over, each with the file position to read again from when
/// the sink refuses it. FilePos moves only when a batch is handed over, so lines whose packs never
/// reached the sink are read again.
class Outbox {
 public:
  static constexpr size_t BATCH = PASS_BATCH;

  /// line: what every pack of the pass carries as its Line (the file's size when it began).
  /// passed: moves with filePos, the lines that are not blank from the pass's start to it.
  Outbox(PassRoad& road, int64_t& filePos, int64_t& passed, int64_t line);
  /// Gives the packs taken from the pool and not used back; ends the pass's hand-over when its
  /// last batch was a full one.
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  /// The batch's next pack, whose line starts at restart in the file: one from the zip thread's
  /// pool (its fields as last sent), else a new one.
  [[gnu::always_inline]] korvex::baselib::lang::pack::LogSinkPack& Next(Restart restart) {
    if (n_ >= ready_) Refill();
    if (n_ == 0) time_ = Now();
    // A pooled pack was last touched by the thread that wrote it, long ago: the two lines a line
    // sets are fetched a few packs ahead, instead of one miss after another.
    if (const size_t ahead = n_ + kAhead; ahead < ready_) {
      const char* p = reinterpret_cast<const char*>(slots_[ahead].get());
      __builtin_prefetch(p, 1);
      __builtin_prefetch(p + 64, 1);
    }
    restart_[n_] = restart;
    return *slots_[n_++];
  }
  /// The agent clock, read once a batch: the lines of a batch are read at one moment.
  int64_t Time() const { return time_; }
  int64_t Line() const { return line_; }
  bool Full() const { return n_ >= BATCH; }
  /// Hands the packs over: FilePos becomes done when all were taken (true), else the restart
  /// position of the first refused one (false).
  bool Flush(Restart done);

 private:
  static constexpr size_t kAhead = 4;
  static int64_t Now();
  // Fills the empty slots from n_ on: from the pool, else the current one with a new pack, and
  // moves ready_ past n_. A line sent once for each of several words may take the batch past
  // BATCH: a slot is added.
  void Refill();

  PassRoad& road_;
  int64_t& filePos_;
  int64_t& passed_;
  // [0, n_): the batch; from n_ on, packs taken from the pool for it, or empty slots. BATCH
  // slots, more only while a batch runs past BATCH; none while every slot would be empty, so
  // that the pool can hand a whole batch over by moving its vector in.
  std::vector<PackPtr> slots_;
  size_t n_ = 0;
  size_t ready_ = 0;   // slots [n_, ready_) hold packs
  bool empty_ = true;  // slots_ holds none: the next batch starts with a take from the pool
  std::vector<Restart> restart_;
  std::vector<PackPtr> taken_;  // from the pool, on their way to the slots
  int64_t time_ = 0;
  const int64_t line_;
  bool dry_ = false;   // the pool had too few packs for the batch
  bool more_ = false;  // the last hand-over was a full batch: the sink waits for the pass's end
};

/// Follows one log file as it grows and sends its new lines as log-sink packs: line by line, or,
/// once a line carries an app-log record, a matching line with the lines after it. A line is sent
/// only once its line feed has been written (or it is longer than MAX_LINE_SIZE bytes). The file
/// is kept open from pass to pass, so that one a rotation moves away from the name is still read
/// (LEFT_QUIET_MILLIS, LEFT_FILES, LEFT_FILES_MOST), and so are the files that passed through the
/// name between two looks, which the folder's events tell (Follow). The descriptors and the
/// folder's watch are let go when the watcher stops or is configured anew, and by LetGo, which the
/// manager calls when watching is switched off and when its thread ends: no file is held open
/// while no pass runs. Passes run on the manager's thread only, under the manager's lock, and so
/// do Seen and Open.
class WatchLog {
 public:
  explicit WatchLog(std::string id);

  /// The category from id, and the file.
  void Config(const std::string& id, const std::string& file);
  /// An inactive watcher follows the file from its end as it is now, or from its start when it is
  /// not there yet.
  void Activate();
  /// An inactive watcher reads the file from its start.
  void ActivateFirst();
  /// Inactive, with no file open.
  void Stop();
  /// No file open: the next pass opens the file at the name again, and files that left the name
  /// are no longer read.
  void LetGo();
  /// What the stop may still read to count lines, for all its watchers together: bytes, and the
  /// time (ms of SystemNow()) it must be done by.
  struct CountBudget {
    int64_t bytes = STOP_COUNT_BYTES;
    int64_t until = INT64_MAX;
  };
  /// At the stop: counts what no pass will read, in the file and in those that left the name (an
  /// agent started again follows the file from its end), in lines as far as the budget reads and
  /// in bytes beyond, and logs it. The lines.
  int64_t CountUnread(CountBudget& budget);
  bool IsActive() const { return Activated; }
  /// The next pass that finds the file follows it from its end.
  void Reset();

  /// One pass at the agent clock `now` (ms), on the road's share of the manager's pass: Look,
  /// then Read. The manager looks at every watcher before any reads, so that each file is looked
  /// at every pass at its start, whatever the pass then waits for.
  void Process(int64_t now, const korvex::agent::config::Config& conf, PassRoad& road);
  /// One pass of its own, whose hand-overs never wait for room.
  void Process(int64_t now, const korvex::agent::config::Config& conf, const PackSink& sink);
  /// The first half of a pass: looks at the name and at every file, tells a truncation, and
  /// counts the lines past each place.
  void Look(int64_t now, const korvex::agent::config::Config& conf, const PassRoad& road);
  /// The second half: reads the files the look found, once the check interval has passed and while
  /// the road takes their lines; what is left is counted ahead.
  void Read(int64_t now, const korvex::agent::config::Config& conf, PassRoad& road);

  /// The manager's folder events: the watcher then watches its file's folder while it looks at
  /// the name, and learns from the events (Seen, Open) which files came to the name between two
  /// looks, however quickly they were moved away.
  void Follow(std::shared_ptr<FolderEvents> events);
  /// The watch whose events Seen takes; -1 for none.
  int FolderWatch() const { return folder_.wd; }
  /// One event of the folder, in the kernel's order: a file made at the name or renamed to it
  /// comes to the name, and is followed through the renames after it.
  void Seen(const FolderEvents::Event& e);
  /// Opens the files that came to the name where they stand now, and takes those whose open the
  /// events read since confirm (no other file came to where they were opened) as files that left
  /// the name in turn, as look does; a file removed or moved out of the folder before it could be
  /// opened is logged. True while an open waits for the next events to confirm it.
  bool Open(int64_t now);

  /// Adds the tags of every app-log record in the text; true when one applied (the category
  /// then moves to AppLogCategory when a member is named TxIdTag).
  static bool ApplyAppLog(korvex::baselib::lang::pack::LogSinkPack* pack, std::string_view text,
                          const AppLogSettings& settings);

  std::string ToString() const;

  std::string Id;
  bool Activated = false;
  std::string FileName;
  std::optional<off_t> FileSize;  // FileInfo: absent when the file could not be examined
  ino_t FileInode = 0;            // of the file followed; 0: none
  int64_t FilePos = 0;            // -1: unset
  std::vector<std::string> Words;
  int32_t CheckInterval = 1000;
  int64_t ExpirationTime = 0;
  int64_t LastCheckTime = 0;
  bool trxLogFound = false;
  std::string Category;

 private:
  struct Pass;  // what the files of one pass share
  // What the watcher knows of a file past its place in it, to tell a truncation and count what it
  // threw away (truncated).
  struct Place {
    LineReader::Mark mark;  // at the end of the text read or counted, or before the place
    int64_t seen = 0;       // the file's size at the last look
    // The lines of [from, to) that are not blank, from being the place: counted ahead while the
    // road holds the watcher back, so that what a truncation throws away is known in lines
    // (truncated) and the stop need not read it again.
    int64_t from = 0;
    int64_t to = 0;
    int64_t lines = 0;
    int64_t passed = 0;  // those the last pass took from where it began to the place (Outbox)
  };
  // A file that left the name, read from pos on before the files that followed it.
  struct Left {
    Descriptor fd;
    dev_t dev = 0;
    ino_t ino = 0;
    int64_t pos = 0;
    Place place;
    int64_t size = -1;  // as last looked at
    int64_t since = 0;  // agent clock when its size was last found changed
  };
  // A file the folder's events tell came to the name since the last look, followed by its name
  // through the renames that come after, until it is opened there and the open confirmed.
  struct Passing {
    std::string name;     // its name in the folder now; empty while it moves
    uint32_t cookie = 0;  // moving: the cookie of its IN_MOVED_FROM
    bool moved = false;   // it was moving at the last Open already
    int misses = 0;       // opens that found no file at its name
    Descriptor fd;        // opened at `opened`
    std::string opened;
    bool entered = false;    // a file came to `opened` after the open: which one it found is unsure
    bool confirmed = false;  // no file came to `opened` until the next events were read
    struct stat st {};       // as opened
    std::string gone;        // why it can no longer be read; empty while it can
    bool refused = false;    // not a regular file
  };
  // The folder's watch, taken down with its holder.
  class WatchedFolder {
   public:
    WatchedFolder() = default;
    WatchedFolder(WatchedFolder&& other) noexcept
        : events(std::move(other.events)), wd(std::exchange(other.wd, -1)) {}
    WatchedFolder& operator=(WatchedFolder&& other) noexcept {
      if (this != &other) {
        Reset();
        events = std::move(other.events);
        wd = std::exchange(other.wd, -1);
      }
      return *this;
    }
    ~WatchedFolder() { Reset(); }
    void Reset() {
      if (events && wd >= 0) events->Unwatch(wd);
      wd = -1;
    }

    std::shared_ptr<FolderEvents> events;
    int wd = -1;
  };

  void process(int64_t now, const korvex::agent::config::Config& conf, PassRoad& road);
  void processMultilineLogs(int64_t now, const korvex::agent::config::Config& conf, PassRoad& road);
  // The look of a pass of either mode (Look); found_ tells the read whether the name holds a file
  // to read.
  void lookAll(int64_t now, const korvex::agent::config::Config& conf, const PassRoad& road,
               bool records);
  // The read of a pass of either mode: the files that left the name to their ends first, then the
  // file at it. Once the road is held, the files are only settled.
  void pass(int64_t now, const korvex::agent::config::Config& conf, PassRoad& road, bool records);
  // Sends the lines of [pos, size) of the file at fd, at most `lines` of them (less those
  // taken), and moves pos past what was handed over; true when it ran out of lines (there is
  // nothing but an unfinished line left). The reader checks and moves at's mark, and at's passed
  // moves with pos.
  bool sendLines(int fd, Place& at, int64_t& pos, int64_t size, int64_t& lines, const Pass& p);
  // The same for records, however many lines they take.
  bool sendRecords(int fd, Place& at, int64_t& pos, int64_t size, const Pass& p);
  // Adds the text's packs to the outbox; restart is where the text starts in the file. app_log:
  // the text may hold an app-log record (false when the precheck found none).
  void parseAndSend(std::string_view text, Restart restart, const PackHeader& header,
                    const AppLogSettings& settings, bool app_log, Outbox& out);
  [[gnu::always_inline]] inline void send(std::string_view text, Restart restart,
                                          const PackHeader& header, const AppLogSettings& settings,
                                          bool app_log, Outbox& out);
  // Every field but Time, Content and Line, for an app-log line or a pack without the header's
  // mark.
  [[gnu::noinline]] void setFixed(korvex::baselib::lang::pack::LogSinkPack& p,
                                  std::string_view text, const PackHeader& header,
                                  const AppLogSettings& settings, bool app_log);
  // The pass's header, with the mark of the last pass when nothing in it changed.
  const PackHeader& header(const korvex::agent::config::Config& conf);
  // Opens the file at FileName and takes its status (FileSize, FileInode) through the descriptor,
  // which file_ then keeps: whether there is one. Only a regular file is followed, never through
  // a symbolic link at the name; one refused is logged once until a regular file stands there
  // again. A new file at the name (another file), or one found after the name was missing or
  // refused, is read from its start; the one it replaced is left (leave); one that left the name
  // before and comes back is taken back with its place. quiet: a missing file or a failed open is
  // not logged.
  bool look(bool quiet);
  // Watches FileName's folder when it is not watched yet and the watcher follows its events.
  void watchFolder();
  // The file followed has left the name: file_ joins left_, to be read from FilePos on.
  void leave();
  // At every look of a file, before it is read on: when it was truncated since the last look,
  // counts what lay unread past pos (earlier: the file left the name) and logs it, always, and pos
  // becomes 0. A place without a mark takes one. The lines it counted dropped.
  int64_t truncated(int fd, Place& at, int64_t& pos, int64_t size, bool earlier);
  // After a look at the file, which read it from start (or stopped before it, or read nothing):
  // the lines past the place counted on to size while the road holds the watcher back (held), at
  // most `most` bytes of them, and none once the stop has come.
  void settle(int fd, Place& at, int64_t start, int64_t pos, int64_t size, bool held, int64_t most,
              const PassRoad& road);
  // A file the folder's events found at the name after file_ came there: file_ leaves, and the
  // file is read from its start.
  void arrive(Descriptor fd, const struct stat& st);
  // Beyond LEFT_FILES files that left the name, gives up those that have stood unchanged for
  // LEFT_QUIET_MILLIS, the longest first; beyond LEFT_FILES_MOST, the one unchanged longest
  // whatever its writer does. The lines each still held unread are counted.
  void bound(int64_t now);
  // Counts the lines a file that left the name still holds unread as dropped, and logs why (also
  // without such lines when always).
  void giveUp(const Left& left, std::string_view why, bool always = false);
  // The size of a file that left the name now, which starts its quiet time again when it
  // changed; -1 when it cannot be examined.
  static int64_t leftSize(Left& left, int64_t now);

  Descriptor file_;  // the file at FileName when last looked at
  Place place_;      // in file_, at FilePos
  dev_t file_dev_ = 0;
  std::vector<Left> left_;       // the files that stood at FileName before file_, oldest first
  WatchedFolder folder_;         // FileName's folder, while the watcher follows its events
  bool folder_refused_ = false;  // its watch failed, and was logged
  std::deque<Passing> passing_;  // in the order they came to the name
  PackHeader header_;            // the last pass's
  std::string header_category_;  // the category header_.Mark was given with
  bool refused_ = false;         // the name was refused, and logged
  bool found_ = false;           // the last look found a file at the name to read
  bool held_ = false;            // the road held back the last read that was due
  // The pattern that found the app-log record of trxLogFound.
  std::shared_ptr<const re2::RE2> records_by_;
};

/// The last path element of a path.
std::string LastPathElement(std::string_view path);

}  // namespace korvex::logsink::watch
