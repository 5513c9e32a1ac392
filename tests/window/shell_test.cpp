// The program's own window under Xvfb, on a private session bus (the test
// runs inside dbus-run-session) where the test plays the tray host and the
// notification service.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <boost/asio.hpp>
#include <filesystem>
#include <regex>

#include "busfake.h"
#include "desktop.h"
#include "tmpdir.h"
#include "xvfb.h"

using namespace std::chrono_literals;
using namespace yarvo::test;
using tcp = boost::asio::ip::tcp;

namespace {

const std::string kTitle = "Yarvo - remote desktop";

unsigned short freePort() {
  boost::asio::io_context io;
  tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

std::string post(unsigned short port, const std::string& path, const std::string& token, const std::string& body) {
  boost::asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return "";
  timeval tv{60, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Token: " + token +
                    "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n" + body;
  boost::asio::write(s, boost::asio::buffer(req), ec);
  std::string got;
  char buf[1024];
  for (;;) {
    auto n = s.read_some(boost::asio::buffer(buf), ec);
    if (ec) break;
    got.append(buf, n);
  }
  return got;
}

bool dark(rgb c) { return c.r < 90 && c.g < 90 && c.b < 140; }
bool light(rgb c) { return c.r > 200 && c.g > 200 && c.b > 200; }

busFake& bus() {
  static busFake b;
  return b;
}

class Shell : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x.ok()) << "Xvfb did not start";
    ASSERT_TRUE(bus().ok()) << "no session bus: run this test inside dbus-run-session";
    bus().reset();
    ::chmod(run.path.c_str(), 0700);
    // A window can go between finding it and asking about it; Xlib's own
    // handler would end the test without cleaning up.
    XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
    dpy = XOpenDisplay(x.display().c_str());
    ASSERT_TRUE(dpy);
    // A browser that only writes down how it was started, one line per start.
    spit(bin / "chromium", "#!/bin/sh\nprintf '%s ' \"$@\" >> '" + bin / "starts" + "'\necho >> '" + bin / "starts" +
                               "'\n");
    ::chmod((bin / "chromium").c_str(), 0755);
  }
  void TearDown() override {
    if (dpy) XCloseDisplay(dpy);
  }

  std::vector<std::string> env(bool display = true) {
    return {display ? "DISPLAY=" + x.display() : "DISPLAY=",
            "XDG_RUNTIME_DIR=" + run.path,
            "HOME=" + home.path,
            "XDG_CONFIG_HOME=" + home / ".config",
            "NO_AT_BRIDGE=1",
            "LSAN_OPTIONS=suppressions=" YARVO_LSAN,
            "PATH=" + bin.path + ":/usr/bin:/bin"};
  }
  std::vector<std::string> args(const std::string& data, std::vector<std::string> more = {}) {
    std::vector<std::string> a{"-direct", std::to_string(freePort()), "-data", data};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  std::vector<Window> shown() { return windowsNamed(x.display(), kTitle, true); }
  std::vector<Window> shownOf(pid_t pid) {
    std::vector<Window> out;
    for (Window w : shown()) {
      Atom type;
      int fmt;
      unsigned long n, after;
      unsigned char* prop = nullptr;
      if (XGetWindowProperty(dpy, w, XInternAtom(dpy, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type, &fmt, &n,
                             &after, &prop) == Success &&
          prop) {
        if (n == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(prop)) == pid) out.push_back(w);
        XFree(prop);
      }
    }
    return out;
  }
  // The one window a listing finds, waited for. Each listing is a fresh
  // search that can come back short (xdotool drops its whole answer when a
  // window dies under it), so the window is taken from the listing that
  // passed, never from a second search.
  Window one(const std::function<std::vector<Window>()>& list, const char* what) {
    Window w = 0;
    bool found = waitFor([&] {
      auto ws = list();
      if (ws.size() != 1) return false;
      w = ws[0];
      return true;
    });
    if (!found) ADD_FAILURE() << what;
    return w;
  }
  void screenshot(const std::string& name) {
    x.sh("import -window root '" + std::string(YARVO_OUT) + "/" + name + "'");
  }

  Xvfb x{"1920x1080x24"};
  tmpDir run, home, bin, d;
  Display* dpy = nullptr;
};

}  // namespace

TEST_F(Shell, TrayWindowLifecycle) {
  bus().setTrayHost(true);
  auto data = d / "a";
  std::filesystem::create_directories(data);
  spit(data + "/config.json", "{\"background\": true}\n");
  auto hostPort = freePort();
  program a({"-direct", std::to_string(hostPort), "-data", data, "-tray"}, env(), d / "a.out");

  // Started hidden: the tray icon is there to bring the window back.
  ASSERT_TRUE(waitFor([&] { return !bus().item().empty(); })) << "the tray item never registered";
  EXPECT_TRUE(shown().empty()) << "-tray with a tray host starts hidden";
  // The direct test mode is reached by address, so that is what the title names.
  EXPECT_EQ(bus().itemText("Title"), "Yarvo - 127.0.0.1:" + std::to_string(hostPort));
  EXPECT_EQ(bus().itemText("IconName"), data + "/yarvo.png");
  EXPECT_EQ(slurp(data + "/yarvo.png").substr(1, 3), "PNG");
  ASSERT_TRUE(bus().clickMenu("Open Yarvo"));
  Window w = one([&] { return shown(); }, "Open Yarvo did not show the window");
  ASSERT_NE(w, 0u);
  XWindowAttributes wa{};
  XGetWindowAttributes(dpy, w, &wa);
  EXPECT_EQ(wa.width, 1180);
  EXPECT_EQ(wa.height, 860);
  // The side bar is drawn dark once the home page has loaded.
  ASSERT_TRUE(waitFor([&] { return dark(pixelAt(dpy, w, 80, 400)); })) << "the home page never showed";
  screenshot("window-home.png");

  // Close with Background on: hidden, told once.
  std::string log = slurp(data + "/yarvo.log");
  closeWindow(dpy, w);
  ASSERT_TRUE(waitFor([&] { return shown().empty(); }));
  ASSERT_TRUE(waitFor([&] { return bus().notes().size() == 1; }));
  EXPECT_EQ(bus().notes()[0].summary, "Yarvo is still running");
  EXPECT_EQ(bus().notes()[0].body, "You can still be reached with your ID. Right-click the tray icon to quit.");
  ASSERT_TRUE(bus().middleClick());
  ASSERT_TRUE(waitFor([&] { return shown().size() == 1; })) << "a middle click on the icon shows the window";
  closeWindow(dpy, w);
  ASSERT_TRUE(waitFor([&] { return shown().empty(); }));

  // A second start with the same folder (through a symlink and a trailing
  // "/") raises the first and ends without touching its log.
  std::filesystem::create_symlink(data, d / "a-link");
  {
    program again(args(d / "a-link/"), env(), d / "again.out");
    EXPECT_EQ(again.exitStatus(), 0);
  }
  EXPECT_EQ(slurp(data + "/yarvo.log"), log);
  ASSERT_TRUE(waitFor([&] { return shown().size() == 1; })) << "the second start did not raise the window";

  // Hidden again, without a second balloon in this run; another PC that
  // asks to connect without a password brings the window and its prompt up.
  closeWindow(dpy, w);
  ASSERT_TRUE(waitFor([&] { return shown().empty(); }));
  auto viewerData = d / "viewer";
  program viewer(args(viewerData, {"-browser"}), env(false), d / "viewer.out");
  ASSERT_TRUE(waitFor([&] { return slurp(bin / "starts").find("--app=") != std::string::npos; }));
  std::smatch m;
  std::string starts = slurp(bin / "starts");
  ASSERT_TRUE(std::regex_search(starts, m, std::regex(R"(--app=http://127\.0\.0\.1:(\d+)/#([0-9a-f]{32}))")));
  auto viewerPort = static_cast<unsigned short>(std::stoi(m[1]));
  std::string token = m[2];
  std::string hostAddr = "127.0.0.1:" + std::to_string(hostPort);
  std::string answer;
  // Joined on every way out: an assertion that returns past a joinable
  // std::thread ends the whole test process, and the programs with it
  // stay behind.
  std::jthread connect(
      [&] { answer = post(viewerPort, "/api/connect", token, "{\"id\":\"" + hostAddr + "\",\"pass\":\"\"}"); });
  ASSERT_TRUE(waitFor([&] { return shown().size() == 1; })) << "the request did not raise the window";
  // The prompt dims the page behind it.
  bool prompted = waitFor([&] { return !light(pixelAt(dpy, w, 1000, 700)); });
  screenshot("window-accept.png");
  EXPECT_TRUE(prompted) << "no accept prompt\n" << slurp(data + "/yarvo.log") << slurp(viewerData + "/yarvo.log");
  // A balloon would have reached the bus before the window came back: the
  // window's thread sends it first and waits for the answer.
  EXPECT_EQ(bus().notes().size(), 1u);

  // "Quit Yarvo" ends the program even with Background on.
  ASSERT_TRUE(bus().clickMenu("Quit Yarvo"));
  EXPECT_EQ(a.exitStatus(), 0);
  connect.join();
  EXPECT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer << "\nport " << viewerPort << "\n" << slurp(viewerData + "/yarvo.log") << slurp(data + "/yarvo.log");
}

TEST_F(Shell, WithoutTrayHost) {
  bus().setTrayHost(false);
  auto data = d / "a";
  std::filesystem::create_directories(data);
  spit(data + "/config.json", "{\"background\": true}\n");
  program a(args(data, {"-tray"}), env(), d / "a.out");
  Window wa = one([&] { return shownOf(a.pid); }, "-tray without a tray host shows the window");
  ASSERT_NE(wa, 0u);
  program b(args(d / "b"), env(), d / "b.out");
  Window wb = one([&] { return shownOf(b.pid); }, "another data folder runs beside it");
  ASSERT_NE(wb, 0u);
  EXPECT_TRUE(waitFor([&] { return shown().size() == 2; }));

  // No icon to come back through: closing ends the program, Background or not.
  closeWindow(dpy, wa);
  EXPECT_EQ(a.exitStatus(), 0);
  ASSERT_EQ(one([&] { return shownOf(b.pid); }, "closing a leaves b's window alone"), wb);
  closeWindow(dpy, wb);
  EXPECT_EQ(b.exitStatus(), 0);
  EXPECT_TRUE(bus().notes().empty());
}

TEST_F(Shell, BrowserWhenNoWindow) {
  auto data = d / "a";
  // A desktop the window cannot open on.
  auto noWindow = env(false);
  noWindow.push_back("WAYLAND_DISPLAY=yarvo-test-none");
  program a(args(data), noWindow, d / "a.out");
  ASSERT_TRUE(waitFor([&] { return slurp(bin / "starts").find("--app=") != std::string::npos; }));
  std::string first = slurp(bin / "starts");
  EXPECT_NE(first.find("--user-data-dir=" + data + "/browser "), std::string::npos) << first;
  EXPECT_TRUE(std::regex_search(first, std::regex(R"(--app=http://127\.0\.0\.1:\d+/#[0-9a-f]{32} )"))) << first;

  // A second start opens another browser window on the first one's UI.
  program again(args(data), noWindow, d / "again.out");
  EXPECT_EQ(again.exitStatus(), 0);
  ASSERT_TRUE(waitFor([&] {
    auto s = slurp(bin / "starts");
    return std::count(s.begin(), s.end(), '\n') == 2;
  }));
  std::string both = slurp(bin / "starts");
  EXPECT_EQ(both.substr(first.size()), first) << "the same UI, the same profile";
}

TEST_F(Shell, NothingToOpenTheUIWith) {
  struct {
    const char* what;
    std::string path;
  } cases[] = {{"no browser", d.path}, {"a browser but no desktop", bin.path}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto e = env(false);
    e.back() = "PATH=" + c.path;
    auto out = d / "a.out";
    program a(args(d / c.what), e, out);
    ASSERT_TRUE(waitFor([&] { return slurp(out).find('\n') != std::string::npos; }));
    std::string said = slurp(out);
    // Standard output is a file here, not a terminal: no token in it.
    EXPECT_TRUE(std::regex_match(said, std::regex(R"(Yarvo is running at http://127\.0\.0\.1:\d+/ but [^\n#]*\n)")))
        << said;
    EXPECT_FALSE(std::regex_search(said, std::regex("[0-9a-f]{32}")));
  }
  EXPECT_FALSE(std::filesystem::exists(bin / "starts"));
}
