// What a large clipboard text costs to move between two X clients, against
// the same bytes through a bare Unix socket pair (X's own transport here),
// measured in the same run.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/clipboard.h"
#include "xvfb.h"

namespace {

using steady = std::chrono::steady_clock;

// Mean milliseconds per round since t0; rounds must not be zero.
double msSince(steady::time_point t0, int rounds) {
  return std::chrono::duration<double, std::milli>(steady::now() - t0).count() / rounds;
}

// Returns 0 when no socket pair can be made, which main prints as a ratio of 0.0.
double socketBaseline(const std::string& data, int rounds) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
  std::string buf(data.size(), '\0');
  auto t0 = steady::now();
  for (int r = 0; r < rounds; ++r) {
    // Writing needs its own thread: once the socket's buffer is full, write blocks until the other
    // end reads. Starting and joining the thread counts towards each round's time.
    std::thread w([&] {
      std::size_t off = 0;
      while (off < data.size()) {
        ssize_t n = write(sv[0], data.data() + off, data.size() - off);
        if (n <= 0) return;
        // A stream socket may take or deliver only part of the data, so both ends loop on their
        // own offset.
        off += static_cast<std::size_t>(n);
      }
    });
    std::size_t got = 0;
    while (got < buf.size()) {
      ssize_t n = read(sv[1], buf.data() + got, buf.size() - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    w.join();
  }
  double ms = msSince(t0, rounds);
  close(sv[0]);
  close(sv[1]);
  return ms;
}

}  // namespace

int main() {
  yarvo::test::Xvfb x("320x240x24");
  if (!x.ok()) {
    std::puts("clipboard: no Xvfb, skipped");
    return 0;
  }
  auto owner = yarvo::newClipboard(x.display()).value;
  auto reader = yarvo::newClipboard(x.display()).value;
  if (!owner || !reader) return 1;

  for (std::size_t size : {std::size_t(4096), std::size_t(1048576)}) {
    std::string text;
    while (text.size() < size) text += "clipboard text \xC3\xA4 ";
    // The phrase is 18 bytes long, so the cut falls 10 bytes into it for 4096 and 4 bytes for
    // 1048576, never inside the two-byte character.
    text.resize(size);
    const int rounds = size > 65536 ? 20 : 200;
    if (!owner->writeClip(text)) return 1;
    // Checked once before the clock starts, so the timed reads below can ignore their result.
    if (reader->readClip() != text) {
      std::puts("clipboard: read back differs");
      return 1;
    }
    auto t0 = steady::now();
    for (int r = 0; r < rounds; ++r) reader->readClip();
    double clip = msSince(t0, rounds);
    double base = socketBaseline(text, rounds);
    std::printf("read %7zu bytes from another owner: %8.3f ms  socketpair: %8.3f ms  ratio %.1f\n", size, clip, base,
                base > 0 ? clip / base : 0.0);
  }

  const int polls = 1000000;
  auto t0 = steady::now();
  // Summing and printing the results keeps the calls from being dropped as unused; unsigned
  // overflow merely wraps.
  std::uint32_t sink = 0;
  for (int i = 0; i < polls; ++i) sink += reader->seq();
  std::printf("seq() per watcher tick: %.1f ns (checksum %u)\n",
              std::chrono::duration<double, std::nano>(steady::now() - t0).count() / polls, sink & 1);
  return 0;
}
