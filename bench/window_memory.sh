#!/usr/bin/env bash
# The window's memory: starts the application under its own Xvfb with a
# finished first-run (so the page opens on the dashboard), waits until the
# web process is up, lets it sit idle for 10 s, then adds up the
# proportional set size (PSS) of the application and every process under it
# (the web and network processes).
#
#   bench/window_memory.sh [PATH/TO/halvik] [IDLE_SECONDS]
#
# Prints each process's PSS and RSS, the total, and its ratio to the goal of
# 170 MB. Exits 0 when the total is under the goal, 1 when it is not, and 2
# when the window did not come up.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
app="${1:-$root/build-bench/bin/halvik}"
idle="${2:-10}"
goal_mb=170

if [ ! -x "$app" ]; then
  echo "window_memory: no application at $app (build the halvik target)" >&2
  exit 2
fi
for tool in Xvfb dbus-run-session; do
  command -v "$tool" >/dev/null || { echo "window_memory: $tool is missing" >&2; exit 2; }
done

work="$(mktemp -d /tmp/halvik-window-memory-XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  sleep 1
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# A home of its own: settings, the single-instance socket and WebKit's
# folders all stay inside the work folder.
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_CACHE_HOME="$work/home/.cache"
export XDG_DATA_HOME="$work/home/.local/share" XDG_RUNTIME_DIR="$work/run"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" \
  "$work/data/config"
chmod 700 "$XDG_RUNTIME_DIR"
printf '{"dataDir":"%s"}' "$work/data" >"$work/location.json"
printf '{"done":true,"step":6}' >"$work/data/config/setup.json"
unset HALVIK_DATA_DIR

# A free display number.
display=99
while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do
  display=$((display + 1))
done
Xvfb ":$display" -screen 0 1600x1000x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$display" ] && break; sleep 0.1; done
export DISPLAY=":$display"

dbus-run-session -- "$app" --location "$work/location.json" >"$work/app.log" 2>&1 &
pids+=($!)
session=$!

# Every process under `session`, the session bus excluded.
tree() {
  local frontier=("$session") all=() next
  while [ ${#frontier[@]} -gt 0 ]; do
    next=()
    for p in "${frontier[@]}"; do
      for c in $(cat /proc/"$p"/task/*/children 2>/dev/null); do
        all+=("$c")
        next+=("$c")
      done
    done
    frontier=("${next[@]+"${next[@]}"}")
  done
  for p in "${all[@]+"${all[@]}"}"; do
    local name
    name="$(cat /proc/"$p"/comm 2>/dev/null || true)"
    [ "$name" = "dbus-daemon" ] && continue
    echo "$p"
  done
}

web_up=""
for _ in $(seq 300); do
  for p in $(tree); do
    case "$(cat /proc/"$p"/comm 2>/dev/null)" in
      WebKitWebProces*) web_up=yes ;;
    esac
  done
  [ -n "$web_up" ] && break
  sleep 0.1
done
if [ -z "$web_up" ]; then
  echo "window_memory: no web process came up; the application said:" >&2
  tail -20 "$work/app.log" >&2
  exit 2
fi

sleep "$idle"
[ -n "${WINDOW_MEMORY_HOOK:-}" ] && bash "$WINDOW_MEMORY_HOOK"

total_pss=0
total_rss=0
printf '%-22s %8s %10s %10s\n' process pid "PSS (kB)" "RSS (kB)"
for p in $(tree); do
  [ -r /proc/"$p"/smaps_rollup ] || continue
  pss=$(awk '/^Pss:/ {print $2}' /proc/"$p"/smaps_rollup)
  rss=$(awk '/^Rss:/ {print $2}' /proc/"$p"/smaps_rollup)
  printf '%-22s %8s %10s %10s\n' "$(cat /proc/"$p"/comm)" "$p" "$pss" "$rss"
  total_pss=$((total_pss + pss))
  total_rss=$((total_rss + rss))
done
awk -v pss="$total_pss" -v rss="$total_rss" -v goal="$goal_mb" 'BEGIN {
  printf "total PSS %.1f MB, RSS %.1f MB; goal PSS under %d MB: %.2fx the goal\n",
         pss / 1024, rss / 1024, goal, pss / 1024 / goal }'
[ "$total_pss" -lt $((goal_mb * 1024)) ]
