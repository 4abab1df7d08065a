#!/usr/bin/env bash
# Runs the examples of README.md as they are written there, so that they
# cannot drift from what the program does. Every indented block of the README
# is an example; each must be one this script knows, and each is run (or, where
# running it would need the network or a long build, checked) below. Run from
# scripts/test.sh after the suite, on a built tree.
#   tests/support/run_readme_examples.sh BUILD_DIR
# Nothing touches the real home or the program's fixed ports: the program runs
# on a temporary HOME, and the port 4096 of an example becomes a free one.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
source scripts/node.sh
zelva_use_project_node

tmp=$(mktemp -d)
harness_pid=
cleanup() {
  if [ -n "$harness_pid" ]; then
    exec 3>&- || true
    wait "$harness_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

failures=0
fail() {
  echo "[readme] FAILED: $*" >&2
  failures=$((failures + 1))
}

# A loopback port where nothing listens now.
free_port() {
  node -e "const s = require('net').createServer().listen(0, '127.0.0.1', () => { console.log(s.address().port); s.close(); });"
}

# A fresh HOME for one example, with the XDG folders unset.
fresh_home() {
  local home
  home=$(mktemp -d "$tmp/home.XXXXXX")
  echo "$home"
}
in_home() {
  local home=$1
  shift
  env -u XDG_DATA_HOME -u XDG_STATE_HOME -u XDG_CONFIG_HOME -u XDG_CACHE_HOME -u ZELVA_CONFIG HOME="$home" "$@"
}

# The README's indented blocks, each as one record: its lines joined by a
# line feed, with the common indent removed; records end with a NUL.
blocks() {
  awk '
    function flush() { if (n > 0) { printf "%s%c", text, 0 } n = 0; text = "" }
    /^    / {
      if (n == 0) { match($0, /^ +/); indent = RLENGTH }
      line = substr($0, indent + 1)
      text = (n == 0) ? line : text "\n" line
      n++
      next
    }
    { flush() }
    END { flush() }
  ' README.md
}

# scripts/run.sh on a session without a display: its whole set-up and build
# path runs (nothing is left to build after the suite), then the program says
# in one line that it has no display, with status 1 and no crash block.
check_run_sh() {
  local home status=0 last
  home=$(fresh_home)
  in_home "$home" env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS \
    scripts/run.sh > "$tmp/run.out" 2> "$tmp/run.err" || status=$?
  last=$(tail -n 1 "$tmp/run.err")
  [ "$status" -eq 1 ] || fail "scripts/run.sh without a display ended with status $status, not 1: $(cat "$tmp/run.err")"
  case "$last" in
    "[ZELVA] cannot start: no display to open the window on; "*) ;;
    *) fail "scripts/run.sh without a display: last line is not the display's: $last" ;;
  esac
  if find "$home" -name zelva.crashlog -size +0 | grep -q .; then
    fail "scripts/run.sh without a display wrote a crash block"
  fi
}

# The harness answers its input on a temporary HOME, the local server's port a
# free one (the answer names the program's fixed port all the same).
check_harness_line() {
  local block=$1 command expected port home actual
  command=$(sed -n '1s/^\$ //p' <<< "$block")
  expected=$(sed -n '2,$p' <<< "$block")
  port=$(free_port)
  home=$(fresh_home)
  command=${command//build\/src\/zelva-harness/$build/src/zelva-harness --server-port $port --model-server http://127.0.0.1:$(free_port)}
  actual=$(in_home "$home" bash -c "$command" 2> "$tmp/harness.err") || {
    fail "the harness example failed: $(cat "$tmp/harness.err")"
    return
  }
  [ "$actual" = "$expected" ] || fail "the harness example answered '$actual', not '$expected'"
}

# The curl example against a running harness, on a free port.
check_curl_mcp() {
  local block=$1 command port home reply tools
  command=${block#\$ }
  port=$(free_port)
  home=$(fresh_home)
  mkfifo "$tmp/harness.in"
  in_home "$home" "$build/src/zelva-harness" --credentials memory --server-port "$port" \
    --model-server "http://127.0.0.1:$(free_port)" < "$tmp/harness.in" > /dev/null 2> "$tmp/harness.err" &
  harness_pid=$!
  exec 3> "$tmp/harness.in"  # the harness runs until its input ends
  local up=0
  while kill -0 "$harness_pid" 2>/dev/null; do
    if curl -sf -o /dev/null "http://127.0.0.1:$port/api/health"; then
      up=1
      break
    fi
    sleep 0.1
  done
  if [ "$up" -eq 1 ]; then
    reply=$(bash -c "${command//4096/$port}") || fail "the curl example failed"
    tools=$(node -e 'const r = JSON.parse(process.argv[1]); console.log(r.result.tools.length);' "$reply" 2>&1) ||
      fail "the curl example's reply is not a tool list: $reply"
    [ "$tools" = 8 ] || fail "the curl example listed $tools tools, not 8"
  else
    fail "the harness for the curl example ended early: $(cat "$tmp/harness.err")"
  fi
  exec 3>&-
  wait "$harness_pid" || fail "the harness for the curl example did not end cleanly: $(cat "$tmp/harness.err")"
  harness_pid=
}

# Settings examples: valid JSON whose every key is one the settings reader reads.
check_settings_json() {
  local block=$1 keys key
  keys=$(node -e 'console.log(Object.keys(JSON.parse(process.argv[1])).join("\n"))' "$block" 2>&1) || {
    fail "a settings example is not JSON: $block"
    return
  }
  for key in $keys; do
    grep -q "read_string(j, \"$key\"" src/platform/settings.cpp ||
      grep -q "\"$key\"" src/platform/settings.cpp || fail "the settings example's key $key is not a setting"
  done
}

# The engine archive's digest: the address given is the built-in default (the
# download itself needs the network and is not run).
check_archive_digest() {
  local block=$1 url
  url=$(sed -n 's/^curl -LO //p' <<< "$block")
  grep -qF "\"$url\"" src/platform/settings.h || fail "the archive example's address is not the built-in default: $url"
  grep -qxF "sha256sum $(basename "$url")" <<< "$block" || fail "the archive example computes the digest of another file"
}

# The release benchmark: the configure and build line is the one of the suite's
# build with another folder and build type (not run: a second whole build), the
# benchmark runs under the keyring wrapper from the suite's build, on its
# quickest case.
check_benchmark() {
  local block=$1 run
  grep -qF -- "--target bench_memory_search" <<< "$block" || fail "the benchmark example builds another target"
  run=$(grep -m1 '^tests/support/with_private_keyring.sh ' <<< "$block") || fail "the benchmark example runs no benchmark"
  run=${run//build-rel/$build}
  bash -c "$run --benchmark_filter=BM_KeyringRead --benchmark_min_time=0.01" > "$tmp/bench.out" 2>&1 ||
    fail "the benchmark example failed: $(tail -n 5 "$tmp/bench.out")"
}

# The sanitizer builds: a whole build of their own each (not run here); the
# option and the target the example names must exist as written.
check_sanitizer() {
  local block=$1 target
  grep -q 'ZELVA_SANITIZE' CMakeLists.txt || fail "the build has no ZELVA_SANITIZE option"
  grep -qF -- '-DZELVA_SANITIZE="address;undefined"' <<< "$block" || fail "the sanitizer example names no sanitizer"
  target=$(sed -n 's/^cmake --build build-asan --target \([a-z_]*\).*/\1/p' <<< "$block")
  grep -qE "^foreach\(folder .*\b${target#test_}\b" tests/CMakeLists.txt ||
    fail "the sanitizer example builds a target the tests do not define: $target"
}

# The TSan run (not run here either): the suppressions file it names is the
# repository's.
check_tsan_run() {
  local block=$1 file
  # shellcheck disable=SC2016  # the $PWD written in the example
  file=$(sed -n 's/.*suppressions=\$PWD\/\([^ "]*\).*/\1/p' <<< "$block")
  if [ -z "$file" ] || [ ! -f "$file" ]; then
    fail "the TSan example names no suppressions file of the repository: $file"
  fi
  grep -qF -- "--test-dir build-tsan" <<< "$block" || fail "the TSan example runs the tests of another build"
}

while IFS= read -r -d '' block; do
  first=${block%%$'\n'*}
  case "$first" in
    "scripts/run.sh") check_run_sh ;;
    "git clone "*)
      # Getting the tree needs the network; the folder cloned into is the one entered.
      [ "$(sed -n 's/^git clone .* \([a-z]*\)$/cd \1/p' <<< "$first")" = "${block#*$'\n'}" ] ||
        fail "the clone example does not enter the folder it clones into"
      ;;
    "scripts/test.sh") ;;  # the command running this script
    "scripts/node.sh --test tests/ui/")
      # The page tests: ctest's ui_pages_in_chromium runs this same command.
      # shellcheck disable=SC2016  # the CMake variable, as written there
      grep -q 'scripts/node.sh --test ${CMAKE_CURRENT_SOURCE_DIR}/ui/' tests/CMakeLists.txt ||
        fail "ctest no longer runs the page tests as the README says"
      ;;
    "cmake -S . -B build-rel "*) check_benchmark "$block" ;;
    "cmake -S . -B build-asan "*) check_sanitizer "$block" ;;
    "TSAN_OPTIONS="*) check_tsan_run "$block" ;;
    "curl -LO "*) check_archive_digest "$block" ;;
    "{"*) check_settings_json "$block" ;;
    "const result = await window.zelva.invoke("*) ;;  # the page's bridge: the window tests use it
    "\$ echo "*"| build/src/zelva-harness"*) check_harness_line "$block" ;;
    "\$ curl -s http://127.0.0.1:4096/mcp "*) check_curl_mcp "$block" ;;
    *) fail "no check for this README example: $first" ;;
  esac
done < <(blocks)

if [ "$failures" -gt 0 ]; then
  echo "[readme] $failures example(s) failed" >&2
  exit 1
fi
echo "[readme] every example works as written"
