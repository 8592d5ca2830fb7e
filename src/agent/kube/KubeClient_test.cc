#include "agent/kube/KubeClient.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/kube/kube.h"
#include "baselib/io/DataInputX.h"
#include "baselib/io/DataOutputX.h"
#include "baselib/lang/value/FloatValue.h"
#include "test/support/ConfigFixture.h"
#include "test/support/Loopback.h"
#include "test/support/TempDir.h"

namespace korvex::agent::kube {
namespace {

namespace value = korvex::baselib::lang::value;
using korvex::test::support::LoopbackListener;
using korvex::test::support::TempDir;

// A read may return fewer bytes than asked, so it loops until n is used up. End of stream and
// errors both give false; n of 0 gives true without reading, which lets an empty body pass.
bool ReadAll(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// MSG_NOSIGNAL turns a write to a connection the client has closed into an error return; without
// it SIGPIPE could end the test process. The rest of the answer is then dropped silently.
void WriteAll(int fd, const std::vector<uint8_t>& b) {
  size_t done = 0;
  while (done < b.size()) {
    const ssize_t w = ::send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
    if (w <= 0) return;
    done += static_cast<size_t>(w);
  }
}

// The magic is a parameter so that a test can wrap a valid body in a wrong header.
std::vector<uint8_t> Frame(const value::MapValue& m, uint16_t magic = 0xCAFE) {
  korvex::baselib::io::DataOutputX payload;
  value::WriteMapValue(payload, m);
  korvex::baselib::io::DataOutputX out;
  out.WriteUShort(magic).WriteIntBytes(payload.ToByteArray());
  return out.ToByteArray();
}

// A stand-in master or node agent on loopback: reads each request frame and answers it as the
// behaviour says; a connection ends when the behaviour says so or the client closes it.
class StandInAgent {
 public:
  // Returns the bytes to answer with and whether to keep the connection open afterwards.
  using Behaviour = std::function<std::pair<std::vector<uint8_t>, bool>(const value::MapValue&)>;

  // The thread starts in the constructor body, after the members Serve uses have been initialised.
  explicit StandInAgent(Behaviour b) : behaviour_(std::move(b)) {
    thread_ = std::thread([this] { Serve(); });
  }
  // stop_ is set before the listener is shut down, so a Serve loop leaving Accept finds it set. A
  // Serve blocked in ReadAll leaves when the client's end closes, which is why the tests declare
  // the client after its peers: it is destroyed first.
  ~StandInAgent() {
    stop_ = true;
    listener_.Shutdown();
    thread_.join();
  }
  uint16_t Port() const { return listener_.Port(); }
  int Accepted() const { return accepted_.load(); }
  // Returns a copy made under the lock, so the caller can inspect it while Serve goes on
  // appending.
  std::vector<std::vector<uint8_t>> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Takes effect with the next request Serve reads, also on a connection that is already open,
  // because the behaviour is fetched per request.
  void Set(Behaviour b) {
    std::lock_guard lock(mu_);
    behaviour_ = std::move(b);
  }

 private:
  void Serve() {
    while (!stop_) {
      // The timeout makes an idle loop look at stop_ again about every 100 ms.
      const int fd = listener_.Accept(std::chrono::milliseconds(100));
      if (fd < 0) continue;
      // Counts connections, not requests: a client that keeps its connection over two polls leaves
      // this at 1. Connections are served one at a time, so a new one is counted after the
      // previous one has ended.
      accepted_++;
      for (bool open = true; open && !stop_;) {
        uint8_t head[6];
        if (!ReadAll(fd, head, 6)) break;
        // The length is big-endian and follows the two magic bytes: 00 00 01 02 gives 258. It
        // counts the body without the six header bytes.
        const uint32_t len =
            uint32_t{head[2]} << 24 | uint32_t{head[3]} << 16 | uint32_t{head[4]} << 8 | head[5];
        // The header stays in front of the recorded body so that a test can check the whole frame
        // byte by byte.
        std::vector<uint8_t> raw(head, head + 6);
        raw.resize(6 + len);
        if (!ReadAll(fd, raw.data() + 6, len)) break;
        std::vector<uint8_t> body(raw.begin() + 6, raw.end());
        korvex::baselib::io::DataInputX in(body);
        auto msg = value::ReadMapValue(in);
        Behaviour b;
        {
          // The request is recorded before it is answered, so a client that has its answer is sure
          // to be in Requests(). The behaviour is copied and called after the lock is released,
          // which keeps a slow one from blocking Set or Requests.
          std::lock_guard lock(mu_);
          requests_.push_back(raw);
          b = behaviour_;
        }
        auto [answer, keep] = b(*msg);
        WriteAll(fd, answer);
        open = keep;
      }
      ::close(fd);
    }
  }

  LoopbackListener listener_;
  std::mutex mu_;
  Behaviour behaviour_;                         // guarded by mu_
  std::vector<std::vector<uint8_t>> requests_;  // guarded by mu_
  std::atomic<int> accepted_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The lambda shares ownership of the map and encodes it anew for each request, leaving the
// connection open.
StandInAgent::Behaviour Answer(std::shared_ptr<value::MapValue> m) {
  return [m](const value::MapValue&) { return std::make_pair(Frame(*m), true); };
}
// Sends the bytes as they are, with no framing added. An empty vector with keep true makes a peer
// that takes the request and stays silent.
StandInAgent::Behaviour Bytes(std::vector<uint8_t> b, bool keep = true) {
  return [b, keep](const value::MapValue&) { return std::make_pair(b, keep); };
}

// The fixed figures differ from one another, so a value stored in the wrong field shows up. The
// fractions the tests pass, such as 12.5 and 0.75, are exact in a float and can be compared with
// EXPECT_EQ.
std::shared_ptr<value::MapValue> NodeAnswer(float cpu, int64_t memory, float metering) {
  auto m = std::make_shared<value::MapValue>();
  m->Put("cpu", value::NewFloatValue(cpu));
  m->Put("cpu_sys", value::NewFloatValue(1.5f));
  m->Put("cpu_user", value::NewFloatValue(2.5f));
  m->Put("throttled_periods", value::NewFloatValue(3));
  m->Put("throttled_time", value::NewFloatValue(4));
  m->PutLong("memory", memory);
  m->PutLong("failcnt", 5);
  m->PutLong("limit", 6);
  m->PutLong("maxUsage", 7);
  m->Put("metering", value::NewFloatValue(metering));
  return m;
}

class KubeClientTest : public korvex::test::support::ConfigFixture {
 protected:
  std::shared_ptr<value::MapValue> MasterAnswer(const std::string& ip, int64_t port) {
    auto m = std::make_shared<value::MapValue>();
    m->PutString("node.agent.ip", ip);
    // A negative port leaves the key out, which is a different case from sending port 0.
    if (port >= 0) m->PutLong("node.agent.port", port);
    return m;
  }
  void Configure(uint16_t master_port) {
    // The registration test expects this value back as pod_name.
    SetEnv("POD_NAME", "web-1");
    Load(("master_agent_host=127.0.0.1\nmaster_agent_port=" + std::to_string(master_port) + "\n")
             .c_str());
  }

  // A fresh state for each test, so no figure is carried over from another one as it would be in
  // GetNodeState().
  NodeState state_;
};

TEST_F(KubeClientTest, RegistersWithTheMasterThenAsksTheNodeAgent) {
  // The node agent comes first because the master's answer must name the port it listens on.
  StandInAgent node(Answer(NodeAnswer(12.5f, 1 << 20, 0.75f)));
  StandInAgent master(Answer(MasterAnswer("127.0.0.1", node.Port())));
  Configure(master.Port());
  state_.SetContainer("abcdef123456");
  KubeClient client(state_, 3000, 500);
  // PollOnce runs on the test's own thread, as Start was not called; when it returns, the results
  // can be checked without waiting.
  client.PollOnce();
  EXPECT_EQ(*state_.NodeAgentHost.load(), "127.0.0.1");
  EXPECT_EQ(state_.NodeAgentPort.load(), node.Port());
  EXPECT_EQ(state_.Cpu.load(), 12.5f);
  EXPECT_EQ(state_.CpuSys.load(), 1.5f);
  EXPECT_EQ(state_.Memory.load(), 1 << 20);
  EXPECT_EQ(state_.MaxUsage.load(), 7);
  EXPECT_EQ(state_.Metering.load(), 0.75f);
  EXPECT_GT(state_.NodeRecvTime.load(), 0);

  // The frame as written by hand: magic, length, the map type 80, the entry count, then
  // "cmd" -> text (50) "regist".
  const auto req = master.Requests().at(0);
  const std::vector<uint8_t> head = {0xCA, 0xFE};
  EXPECT_EQ(std::vector<uint8_t>(req.begin(), req.begin() + 2), head);
  const uint32_t len =
      uint32_t{req[2]} << 24 | uint32_t{req[3]} << 16 | uint32_t{req[4]} << 8 | req[5];
  // The length must equal what follows the header, so six bytes are taken off the recorded frame.
  EXPECT_EQ(len, req.size() - 6);
  const auto conf = korvex::agent::config::GetConfig();
  // Nine entries are fixed; a nonzero OKIND or ONODE adds two each, so the count is 9, 11 or 13.
  const uint8_t entries = 9 + (conf->OKIND != 0 ? 2 : 0) + (conf->ONODE != 0 ? 2 : 0);
  // The 3 and the 6 are the byte lengths of "cmd" and "regist".
  const std::vector<uint8_t> start = {80, 1,   entries, 3,   'c', 'm', 'd', 50,
                                      6,  'r', 'e',     'g', 'i', 's', 't'};
  EXPECT_EQ(std::vector<uint8_t>(req.begin() + 6, req.begin() + 6 + start.size()), start);
  std::vector<uint8_t> body(req.begin() + 6, req.end());
  korvex::baselib::io::DataInputX in(body);
  auto msg = value::ReadMapValue(in);
  EXPECT_EQ(msg->GetString("pod_name"), "web-1");
  EXPECT_TRUE(msg->GetBool("kube.micro"));
  EXPECT_EQ(msg->GetString("container_id"), "abcdef123456");
  // A zero okind is left out of the message rather than sent as 0, and reading the absent key
  // gives 0, so the next check holds either way.
  EXPECT_EQ(msg->ContainsKey("okind"), conf->OKIND != 0);
  EXPECT_EQ(msg->GetLong("okind"), conf->OKIND);

  // The connections are kept between polls.
  client.PollOnce();
  // Two polls with one accept per peer show that the connection was reused, while the node's two
  // requests show that the second poll did reach it.
  EXPECT_EQ(master.Accepted(), 1);
  EXPECT_EQ(node.Accepted(), 1);
  EXPECT_EQ(node.Requests().size(), 2u);
}

TEST_F(KubeClientTest, NoMasterMeansNoNodeExchange) {
  // Nothing listens on the master's port, so the poll gets no node address and the state keeps its
  // initial values.
  Configure(korvex::test::support::ClosedPort());
  KubeClient client(state_, 3000, 500);
  client.PollOnce();
  EXPECT_EQ(*state_.NodeAgentHost.load(), "");
  EXPECT_EQ(state_.NodeRecvTime.load(), 0);
  EXPECT_EQ(state_.Cpu.load(), 0);
}

TEST_F(KubeClientTest, MasterAnswersKeepWhatTheyLeaveOutAndStayInsideTheCluster) {
  StandInAgent master(Answer(MasterAnswer("10.1.2.3", 7000)));
  Configure(master.Port());
  KubeClient client(state_, 3000, 300);
  client.PollOnce();  // the node at 10.1.2.3 is not reachable from here: its exchange fails
  EXPECT_EQ(*state_.NodeAgentHost.load(), "10.1.2.3");
  EXPECT_EQ(state_.NodeAgentPort.load(), 7000);
  struct Case {
    const char* ip;
    int64_t port;  // -1: absent
    const char* want_host;
    uint16_t want_port;
  };
  const Case cases[] = {
      {"", 7001, "10.1.2.3", 7001},              // an empty ip keeps the host
      {"192.168.0.9", -1, "192.168.0.9", 7001},  // no port keeps the port
      {"8.8.8.8", 7002, "192.168.0.9", 7002},    // outside the cluster: not followed
      {"node.example.com", -1, "192.168.0.9", 7002},
      {"172.16.0.1", 65536, "172.16.0.1", 7002},  // low 16 bits 0 keep the port
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    master.Set(Answer(MasterAnswer(c.ip, c.port)));
    client.PollOnce();
    EXPECT_EQ(*state_.NodeAgentHost.load(), c.want_host);
    EXPECT_EQ(state_.NodeAgentPort.load(), c.want_port);
  }
}

TEST_F(KubeClientTest, APeerThatMisbehavesIsDroppedAndTheNextPollStartsAfresh) {
  StandInAgent node(Answer(NodeAnswer(1, 2, 3)));
  StandInAgent master(Answer(MasterAnswer("127.0.0.1", node.Port())));
  Configure(master.Port());
  KubeClient client(state_, 3000, 300);
  client.PollOnce();
  ASSERT_EQ(state_.Cpu.load(), 1);

  // Cpu 9 differs from the 1 stored by the first poll. The wrong-magic case sends this same map,
  // so a frame taken despite its magic would show as 9.
  const auto good = NodeAnswer(9, 2, 3);
  struct Case {
    const char* name;
    StandInAgent::Behaviour behaviour;
  };
  // 0x00800000 is 8388608, far above kMaxAnswerBytes (65536). The peer sends two body bytes and
  // keeps the connection open.
  std::vector<uint8_t> oversize = {0xCA, 0xFE, 0x00, 0x80, 0x00, 0x00, 80, 0};  // 8 MiB
  // Announces 0x40, that is 64 body bytes, but sends three before the connection is closed.
  std::vector<uint8_t> mid_frame = {0xCA, 0xFE, 0x00, 0x00, 0x00, 0x40, 80, 1, 3};
  // As a signed 32-bit length these four bytes are -1, which an upper limit alone would let
  // through.
  std::vector<uint8_t> negative = {0xCA, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF};
  const Case cases[] = {
      {"silent", Bytes({})},
      {"wrong magic",
       [&](const value::MapValue&) { return std::make_pair(Frame(*good, 0xBEEF), true); }},
      {"oversize length", Bytes(oversize)},
      {"negative length", Bytes(negative)},
      {"closed mid-frame", Bytes(mid_frame, false)},
  };
  // The first poll has already connected; from here each case adds one accept, made by the poll
  // after the broken answer.
  int accepted = node.Accepted();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    node.Set(c.behaviour);
    const auto start = std::chrono::steady_clock::now();
    client.PollOnce();
    // Two seconds leaves ample room over the client's 300 ms limit, yet fails if a peer can hold
    // up the poll.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(state_.Cpu.load(), 1);  // nothing taken from a broken answer
    // The next poll connects again and reads a whole frame from its start.
    node.Set(Answer(good));
    client.PollOnce();
    EXPECT_EQ(state_.Cpu.load(), 9);
    // One more accept than before means the broken connection was dropped and not reused, where
    // leftover bytes could be read as a frame.
    EXPECT_EQ(node.Accepted(), ++accepted + 0);
    // Back to 1, so that the next case can again tell an untouched value from the 9 of a good
    // answer.
    state_.Cpu.store(1);
  }
}

TEST_F(KubeClientTest, ThreadPollsUntilShutdown) {
  StandInAgent node(Answer(NodeAnswer(4, 2, 3)));
  StandInAgent master(Answer(MasterAnswer("127.0.0.1", node.Port())));
  Configure(master.Port());
  KubeClient client(state_, 20, 300);
  client.Start();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Waits for three requests instead of a fixed time; the deadline ends the loop if the thread
  // does not poll.
  while (node.Requests().size() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(node.Requests().size(), 3u);
  Reload(("master_agent_host=127.0.0.1\nmaster_agent_port=" + std::to_string(master.Port()) +
          "\nshutdown=true\n"));
  // Wakes a loop thread out of its wait so that it sees the new shutdown setting now.
  korvex::baselib::util::sync::LoopThread::WakeAll();
  const size_t seen = node.Requests().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // One more request is allowed for a poll already under way. At 20 ms per poll, a thread still
  // running could add about five in these 100 ms.
  EXPECT_LE(node.Requests().size(), seen + 1);
}

TEST(InClusterRangesTest, PrivateSharedAndLoopbackOnly) {
  struct Case {
    const char* host;
    bool want;
  };
  for (const Case& c :
       {Case{"10.0.0.1", true}, Case{"172.16.5.4", true}, Case{"172.31.255.255", true},
        Case{"172.32.0.1", false}, Case{"192.168.1.1", true}, Case{"192.169.1.1", false},
        Case{"100.64.0.1", true}, Case{"100.128.0.1", false}, Case{"127.0.0.1", true},
        Case{"8.8.8.8", false}, Case{"::1", true}, Case{"fd00::5", true},
        Case{"2001:db8::1", false}, Case{"node.local", false}, Case{"", false}}) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(InClusterRanges(c.host), c.want);
  }
}

class ContainerIdTest : public korvex::test::support::ConfigFixture {
 protected:
  TempDir proc_;
  TempDir conf_;
  NodeState state_;
};

TEST_F(ContainerIdTest, FromTheCgroupFileTheMountTableOrTheContainerFile) {
  SetEnv("KORVEX_CONTAINER_CONF_PATH", conf_.Path().string());
  struct Case {
    const char* name;
    const char* cgroup;     // null: no file
    const char* mountinfo;  // null: no file
    const char* conf;       // null: no file
    const char* want;
  };
  // One character over MAX_CONTAINER_ID. It is a named string because the table keeps just its
  // c_str() pointer, which must outlive the loop.
  const std::string long_id = "container_id=" + std::string(129, 'a') + "\n";
  const Case cases[] = {
      {"cgroup v1", "12:memory:/docker/3f4e5d6c7b8a\n", nullptr, nullptr, "3f4e5d6c7b8a"},
      {"cgroup v2 scope", "0::/system.slice/docker-0123456789ab.scope\n", nullptr, nullptr,
       "0123456789ab"},
      {"host cgroup falls through to the pod mount", "0::/\n",
       "100 20 0:1 / /var/lib/kubelet/pods/pod-uid-1234/volumes rw - tmpfs tmpfs rw\n", nullptr,
       "pod-uid-1234"},
      {"then the container file", "0::/\n", "1 1 0:1 / / rw - ext4 /dev/sda rw\n",
       "# made by -c\n\ncontainerId = abcdef\n", "abcdef"},
      {"five characters are too few", nullptr, nullptr, "container_id=abcde\n", ""},
      {"other keys are ignored", nullptr, nullptr, "id=abcdefgh\ncontainerid=zyxwvu\n", "zyxwvu"},
      {"not an id's form", nullptr, nullptr, "container_id=abc def;rm\ncontainerid=ok-1.2_3\n",
       "ok-1.2_3"},
      {"longer than an id", nullptr, nullptr, long_id.c_str(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Files from the previous case are removed first; a null entry would otherwise still find the
    // old file.
    std::filesystem::remove_all(proc_.Path() / "self");
    std::filesystem::remove(conf_.Path() / "container.conf");
    if (c.cgroup) proc_.Write("self/cgroup", c.cgroup);
    if (c.mountinfo) proc_.Write("self/mountinfo", c.mountinfo);
    if (c.conf) conf_.Write("container.conf", c.conf);
    NodeState state;
    LoadContainerId(state, proc_.Path().string());
    EXPECT_EQ(state.GetContainerId(), c.want);
    // The key must be nonzero exactly when an id was found, since 0 stands for none.
    EXPECT_EQ(state.ContainerKey.load() != 0, *c.want != 0);
  }
}

// Whatever sits at the name, the counter thread gets an answer at once and reads a few KiB.
TEST_F(ContainerIdTest, TheContainerFileIsReadBoundedFromRegularFilesOnly) {
  SetEnv("KORVEX_CONTAINER_CONF_PATH", conf_.Path().string());
  const auto path = conf_.Path() / "container.conf";
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* want;
  };
  const Case cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, ""},
      {"a link to an endless device", [&] { std::filesystem::create_symlink("/dev/zero", path); },
       ""},
      {"a line of a megabyte before the id",
       [&] {
         // The id is valid but lies behind more than a mebibyte, beyond what a bounded read may
         // reach.
         conf_.Write("container.conf", "#" + std::string(1 << 20, 'x') + "\ncontainer_id=abcdef\n");
       },
       ""},
      {"an id cut at the bound",
       [&] {
         // The comment line takes 4078 bytes and "container_id=" 13 more, so the id starts at
         // offset 4091 and crosses 4096. A cut id must give nothing, not a shorter id.
         conf_.Write("container.conf",
                     "#" + std::string(4096 - 20, 'x') + "\ncontainer_id=0123456789abcdef\n");
       },
       ""},
      {"a link to a regular file",
       [&] {
         conf_.Write("real.conf", "container_id=feedbeef42\n");
         std::filesystem::create_symlink(conf_.Path() / "real.conf", path);
       },
       "feedbeef42"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes a link itself and not its target. The name must be free, as mkfifo and
    // create_symlink fail on an existing one.
    std::filesystem::remove(path);
    c.make();
    // Read on another thread so that the wait can be timed: a plain blocking open of a FIFO with
    // no writer does not return.
    auto got = std::async(std::launch::async, [] { return ReadContainerConf(); });
    ASSERT_EQ(got.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(got.get().value_or(""), c.want);
  }
  std::filesystem::remove(path);
}

TEST_F(ContainerIdTest, TheWrittenFileReadsBack) {
  // Neither level exists yet, so this covers directory creation as well as the match between
  // writer and reader.
  SetEnv("KORVEX_CONTAINER_CONF_PATH", (conf_.Path() / "new/dir").string());
  ASSERT_EQ(CreateContainerConf("feedbeef42"), std::nullopt);
  EXPECT_EQ(ReadContainerConf(), "feedbeef42");
}

}  // namespace
}  // namespace korvex::agent::kube
