/*
 * Runs programs as child processes and turns what they print into shell text, pipeline bytes or
 * PHP dictionaries. A run makes its pipes first, spawns into one process::Group, closes the
 * parent's write ends, drains the read ends and then reaps. The order matters: a write end left
 * open in the parent would keep the drain from seeing the end of the output. The PHP lookups share
 * RunOutput, which reduces a failed run to the empty text, so they then parse nothing and return
 * empty dictionaries. GetDockerFullId starts no process and reads one file.
 */
#include "baselib/util/cmdutil/cmdutil.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <exception>
#include <fstream>

#include "baselib/util/cmdutil/Process.h"
#include "baselib/util/envutil/envutil.h"
#include "baselib/util/stringutil/stringutil.h"

namespace korvex::baselib::util::cmdutil {

namespace envutil = korvex::baselib::util::envutil;

namespace su = korvex::baselib::util::stringutil;

namespace {

std::vector<std::string> Argv(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Standard output of a program whose error output is discarded; empty on any failure.
std::string RunOutput(const std::string& program, const std::vector<std::string>& args) {
  int out[2];
  if (!process::MakePipe(out, nullptr)) return "";
  process::Group group;
  std::optional<pid_t> pid = group.Spawn(program, Argv(program, args), {-1, out[1], -1}, nullptr);
  ::close(out[1]);
  // Drain, which otherwise closes the read end, is not reached after a failed start, so it is
  // closed here.
  if (!pid) {
    ::close(out[0]);
    return "";
  }
  std::vector<uint8_t> buf;
  // Drain comes before Reap because a child that has filled the pipe blocks in its write and
  // cannot exit until someone reads. A failure of either discards the bytes already read.
  if (!group.Drain({{out[0], &buf}}).empty() || !group.Reap().empty()) return "";
  return std::string(buf.begin(), buf.end());
}

// Drops every '\r', so that the "\n\n" section marks also match a report with CRLF line ends.
std::string WithoutCR(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), '\r'), s.end());
  return s;
}

std::string PhpBin() { return envutil::Get("KORVEX_PHP_BIN"); }

std::string CmdPHP(const char* flag) {
  try {
    std::string bin = PhpBin();
    if (su::TrimEmpty(bin).empty()) return "";
    return RunOutput(bin, {flag});
  } catch (const std::exception&) {
    return "";
  }
}

std::string CmdPHPInfo() { return CmdPHP("-i"); }
std::string CmdPHPModuleInfo() { return CmdPHP("-m"); }

// Every line of `text` that is not blank, untrimmed.
void AppendModuleLines(const std::string& text, std::map<std::string, std::string>& info,
                       std::vector<std::string>& names) {
  for (const std::string& line : su::Split(text, "\n")) {
    if (su::TrimEmpty(line).empty()) continue;
    // The map sorts its keys, so `names` keeps the order of the report, which GetPHPModuleInfo
    // needs to find where a module's section ends.
    info[line] = "";
    names.push_back(line);
  }
}

}  // namespace

std::optional<std::string> ExecuteShellCommand(const std::string& script, std::string* err,
                                               const process::Limits& limits) {
  std::string cause;
  std::vector<uint8_t> output;
  int out[2];
  if (process::MakePipe(out, &cause)) {
    process::Group group(limits);
    // One pipe for both streams keeps their interleaving.
    std::optional<pid_t> pid =
        group.Spawn("sh", {"sh", "-c", script}, {-1, out[1], out[1]}, &cause);
    ::close(out[1]);
    if (pid) {
      cause = group.Drain({{out[0], &output}});
      const std::string status = group.Reap();
      // The reason the drain stopped wins over the exit status: after a time-out the group has
      // been killed, and the status would tell only of that signal.
      if (cause.empty()) cause = status;
    } else {
      ::close(out[0]);
    }
  }
  std::string text(output.begin(), output.end());
  if (cause.empty()) return text;
  if (err != nullptr) *err = "command failed: " + cause + "\nOutput: " + text;
  return std::nullopt;
}

PipelineResult Pipeline(const std::vector<Cmd>& commands, const process::Limits& limits) {
  PipelineResult result;
  // Also guards the n - 1 below, which would wrap around for an empty list.
  if (commands.empty()) return result;

  const size_t n = commands.size();
  // links[i] carries command i's output to command i + 1.
  std::vector<std::array<int, 2>> links(n - 1, {-1, -1});
  // -1 marks a descriptor as not open or already closed, so close_all may run on every path
  // without closing a number that has since been given out again.
  int out[2] = {-1, -1}, errs[2] = {-1, -1};
  auto close_fd = [](int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  };
  auto close_all = [&] {
    for (auto& l : links) close_fd(l[0]), close_fd(l[1]);
    close_fd(out[0]), close_fd(out[1]), close_fd(errs[0]), close_fd(errs[1]);
  };

  std::string cause;
  bool piped = process::MakePipe(out, &cause) && process::MakePipe(errs, &cause);
  for (size_t i = 0; piped && i + 1 < n; ++i) piped = process::MakePipe(links[i].data(), &cause);
  if (!piped) {
    close_all();
    result.Err = cause;
    return result;
  }

  process::Group group(limits);
  for (size_t i = 0; i < n; ++i) {
    // With three commands, the first reads /dev/null and writes links[0][1], the second reads
    // links[0][0] and writes links[1][1], and the third reads links[1][0] and writes out[1]. All
    // share errs[1].
    process::Stdio stdio{i == 0 ? -1 : links[i - 1][0], i + 1 == n ? out[1] : links[i][1], errs[1]};
    std::optional<pid_t> pid = group.Spawn(
        commands[i].Program, Argv(commands[i].Program, commands[i].Args), stdio, &cause);
    // Leaves the loop rather than the function, as the commands already started must still be
    // killed and reaped below.
    if (!pid) {
      result.Err = cause;
      break;
    }
  }
  // Only the children hold write ends now, so the reads end when they do.
  for (auto& l : links) close_fd(l[0]), close_fd(l[1]);
  close_fd(out[1]);
  close_fd(errs[1]);
  if (!result.Err) {
    // Both pipes are drained in one call: read one after the other, a child blocked on the full
    // second pipe would hold up the first.
    const std::string cut = group.Drain({{out[0], &result.Output}, {errs[0], &result.ErrorOutput}});
    // Drain has closed both read ends; close_all must not close them again.
    out[0] = errs[0] = -1;
    if (!cut.empty()) result.Err = cut;
  }
  close_all();
  if (result.Err) group.Kill();  // what started does not run on
  const std::string status = group.Reap();
  // An earlier error is kept, since after Kill the status may only reflect the kill.
  if (!result.Err && !status.empty()) result.Err = status;
  return result;
}

std::optional<std::map<std::string, std::string>> GetPHPInfo() {
  try {
    std::map<std::string, std::string> info;
    // The cut falls after "PHP Version", which leaves that line with an empty key, so the loop
    // skips it.
    std::string section =
        su::Substring(WithoutCR(CmdPHPInfo()), "PHP Version", "\n\nConfiguration\n\n");
    for (const std::string& line : su::Split(section, "\n")) {
      auto [key, value] = su::ToPair(line, "=>");
      if (!key.empty()) info[key] = value;
    }
    return info;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::map<std::string, std::string>> GetPHPModuleInfo() {
  try {
    std::map<std::string, std::string> info;
    std::vector<std::string> names;
    std::string modules = WithoutCR(CmdPHPModuleInfo());
    AppendModuleLines(su::Substring(modules, "[PHP Modules]", "[Zend Modules]"), info, names);
    AppendModuleLines(su::Substring(modules, "[Zend Modules]", ""), info, names);

    std::string config = su::Substring(WithoutCR(CmdPHPInfo()), "\n\nConfiguration\n\n",
                                       "\n\nAdditional Modules\n\n");
    for (size_t i = 0; i < names.size(); ++i) {
      // The next listed name ends a module's part. With curl and json listed, curl's part lies
      // between "\n\ncurl" and "\n\njson".
      std::string next = i + 1 < names.size() ? "\n\n" + names[i + 1] : "";
      std::string part = su::Substring(config, "\n\n" + names[i], next);
      std::string joined;
      for (const std::string& line : su::Tokenizer(part, "\n")) {
        if (line.empty()) continue;
        if (!joined.empty()) joined += ", ";
        joined += line;
      }
      // Replaces the empty value set by AppendModuleLines; a module without a section in the
      // report stays empty.
      info[names[i]] = joined;
    }
    return info;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string GetDockerFullId(const std::string& cgroup_path) {
  try {
    std::ifstream in(cgroup_path);
    if (!in) return "";
    std::string line;
    // A last line without a newline still counts: getline fails only when it extracted nothing, as
    // with an empty file.
    if (!std::getline(in, line) && line.empty()) return "";
    if (in.bad()) return "";
    // As "cut -d / -f3" would: a line without "/" passes whole, one with fewer fields gives "".
    if (line.find('/') == std::string::npos) return line;
    size_t start = 0;
    // In "12:pids:/docker/0123abcd" the first pass moves start to 9, past the first "/", and the
    // second to 16, where the id begins. "0::/" has no second "/" and ends here with "".
    for (int field = 1; field < 3; ++field) {
      start = line.find('/', start);
      if (start == std::string::npos) return "";
      ++start;
    }
    // Without a further "/", find gives npos, and substr cuts the oversized length down to the
    // rest of the line.
    return line.substr(start, line.find('/', start) - start);
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace korvex::baselib::util::cmdutil
