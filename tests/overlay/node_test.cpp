// The node: its identity in the state folder, and its operations over an
// in-memory link between two nodes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "overlay/node.h"
#include "overlay/key/node_key.h"
#include "testutil.h"

using namespace yarvo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class tempDir {
 public:
  tempDir() {
    path = fs::temp_directory_path() /
           ("yarvo-node-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~tempDir() { fs::remove_all(path); }
  fs::path path;
};

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

std::string readAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(NodeKey, MadeOnceOwnerOnlyAndKept) {
  tempDir d;
  auto net = nodeStateDir(d.path.string());
  EXPECT_EQ(net, (d.path / "net").string());
  auto first = loadOrMakeNodeKey(net);
  ASSERT_TRUE(first.ok()) << first.err.message();
  EXPECT_EQ(modeOf(net), 0700u);
  EXPECT_EQ(modeOf(fs::path(net) / "node.key"), 0600u);
  auto again = loadOrMakeNodeKey(net);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(first.value.b, again.value.b);
  EXPECT_EQ(std::distance(fs::directory_iterator(net), fs::directory_iterator{}), 1);  // no leftovers

  // A key someone made readable to others is narrowed back, and kept.
  ::chmod((fs::path(net) / "node.key").c_str(), 0644);
  auto widened = loadOrMakeNodeKey(net);
  ASSERT_TRUE(widened.ok());
  EXPECT_EQ(widened.value.b, first.value.b);
  EXPECT_EQ(modeOf(fs::path(net) / "node.key"), 0600u);

  // Another folder is another identity.
  auto other = loadOrMakeNodeKey((d.path / "other").string());
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other.value.b, first.value.b);
}

TEST(NodeKey, DamagedKeysAreRefusedAndLeftAlone) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"empty", ""},
      {"short", std::string(63, 'a') + "\n"},
      {"not hex", std::string(63, 'a') + "g\n"},
      {"upper case", std::string(64, 'A') + "\n"},
      {"trailing bytes", std::string(64, 'a') + "\nx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tempDir d;
    fs::create_directories(d.path / "net");
    auto key = d.path / "net" / "node.key";
    { std::ofstream(key, std::ios::binary) << c.text; }
    auto r = loadOrMakeNodeKey((d.path / "net").string());
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.err.message().find("damaged"), std::string::npos) << r.err.message();
    EXPECT_EQ(readAll(key), c.text);
  }
  // A link in the key's place is not followed.
  tempDir d;
  fs::create_directories(d.path / "net");
  { std::ofstream(d.path / "elsewhere") << std::string(64, 'a') << "\n"; }
  fs::create_symlink(d.path / "elsewhere", d.path / "net" / "node.key");
  EXPECT_FALSE(loadOrMakeNodeKey((d.path / "net").string()).ok());
}

// Two links joined in memory; a peer is online while the other side is started.
struct memLink final : nodeLink {
  std::mutex mu;
  std::function<void(std::vector<std::uint8_t>)> deliver;
  memLink* other = nullptr;
  overlay::Key32 otherKey{};
  bool started = false;

  Error start(const overlay::SecretKey&, const std::vector<nodePeerConfig>& peers,
              std::function<void(std::vector<std::uint8_t>)> d) override {
    std::lock_guard lk(mu);
    deliver = std::move(d);
    if (!peers.empty()) otherKey = peers[0].publicKey;
    started = true;
    return Error::none();
  }
  void send(std::span<const std::uint8_t> p) override {
    std::function<void(std::vector<std::uint8_t>)> d;
    {
      std::lock_guard lk(other->mu);
      d = other->deliver;
    }
    if (d) d(std::vector<std::uint8_t>(p.begin(), p.end()));
  }
  std::vector<linkPeer> peers() override {
    std::lock_guard lk(other->mu);
    return {linkPeer{otherKey, other->started, "127.0.0.1:41641", "", "", {}}};
  }
  void close() override {
    std::lock_guard lk(mu);
    deliver = nullptr;
    started = false;
  }
};

TEST(Node, ListenDialStatusAndClose) {
  tempDir d;
  test::IoFixture io;
  auto la = std::make_shared<memLink>(), lb = std::make_shared<memLink>();
  la->other = lb.get();
  lb->other = la.get();
  nodeConfig ca, cb;
  ca.stateDir = (d.path / "a").string();
  cb.stateDir = (d.path / "b").string();
  ca.hostName = "yarvo-111111111";
  cb.hostName = "yarvo-222222222";
  ca.addr4 = asio::ip::make_address_v4("100.64.0.1");
  cb.addr4 = asio::ip::make_address_v4("100.64.0.2");
  ca.addr6 = asio::ip::make_address_v6("fd7a:115c:a1e0::1");
  cb.addr6 = asio::ip::make_address_v6("fd7a:115c:a1e0::2");
  node b(cb, lb);
  ASSERT_FALSE(b.Start());
  ca.peers.push_back({cb.hostName, b.publicKey(), {cb.addr4, cb.addr6}, "127.0.0.1:41641"});
  node a(ca, la);

  auto st = io.run(a.Status(Clock::now() + 1s));
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st.value.backendState, "NoState");
  EXPECT_FALSE(io.run(a.Up(Clock::now() + 5s)));
  EXPECT_FALSE(a.Start());  // idempotent
  st = io.run(a.Status(Clock::now() + 1s));
  EXPECT_EQ(st.value.backendState, "Running");
  ASSERT_EQ(st.value.peers.size(), 1u);
  EXPECT_EQ(st.value.peers[0].hostName, "yarvo-222222222");
  EXPECT_EQ(st.value.peers[0].addrs, (std::vector<std::string>{"100.64.0.2", "fd7a:115c:a1e0::2"}));
  EXPECT_TRUE(st.value.peers[0].online);
  EXPECT_EQ(st.value.peers[0].direct, "127.0.0.1:41641");

  auto l = b.Listen(7400);
  ASSERT_TRUE(l.ok()) << l.err.message();
  io.run([](node* a, ListenerPtr l) -> awaitable<void> {
    for (const char* target : {"100.64.0.2:7400", "[fd7a:115c:a1e0::2]:7400"}) {
      auto dl = co_await a->Dial(target, Clock::now() + 5s, nullptr);
      CO_ASSERT_TRUE(dl.ok());
      auto s = co_await l->accept();
      CO_ASSERT_TRUE(s.ok());
      EXPECT_FALSE(co_await dl.value->writeAll(asio::buffer("hello", 5)));
      char buf[5];
      EXPECT_FALSE(co_await readFull(*s.value, asio::buffer(buf)));
      EXPECT_EQ(std::string(buf, 5), "hello");
    }
    for (const char* bad : {"100.64.0.9:7400", "100.64.0.2", "100.64.0.2:0", "name:7400"}) {
      auto dl = co_await a->Dial(bad, Clock::now() + 5s, nullptr);
      EXPECT_FALSE(dl.ok()) << bad;
    }
  }(&a, l.value));

  // Closing the node fails the accept that waits and every call after. The
  // closer is joined before b goes out of scope: Close() may still be
  // finishing on its thread after it has woken the accept. (Its pause only
  // makes it likely that the accept is already waiting; either way it fails.)
  std::jthread closer([&b] {
    std::this_thread::sleep_for(50ms);
    b.Close();
  });
  auto acceptErr = io.run([](ListenerPtr l) -> awaitable<Error> { co_return (co_await l->accept()).err; }(l.value));
  closer.join();
  EXPECT_TRUE(acceptErr.is(errKind::closed)) << acceptErr.message();
  EXPECT_TRUE(b.Listen(7401).err.is(errKind::closed));
  EXPECT_EQ(io.run(b.Status(Clock::now() + 1s)).value.backendState, "Stopped");
  st = io.run(a.Status(Clock::now() + 1s));
  EXPECT_FALSE(st.value.peers[0].online);
}

}  // namespace
