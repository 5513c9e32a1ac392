# Shell helpers the test scripts source. Set $tag first: their messages
# start with it, so a failure names the script it came from.

# A port the system calls free right now (node is here anyway for the tests).
freePort() {
  node -e 'const s = require("net").createServer().listen(0, "127.0.0.1", () => { console.log(s.address().port); s.close(); });'
}

# waitFor FILE SECONDS: until FILE has content.
waitFor() {
  for _ in $(seq 1 $(($2 * 20))); do
    [ -s "$1" ] && return 0
    sleep 0.05
  done
  echo "$tag: timed out waiting for $1" >&2
  return 1
}
