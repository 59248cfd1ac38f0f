#!/usr/bin/env bash
# The window's memory: starts the application under its own Xvfb with a
# finished first-run (so the page opens on the dashboard), waits until the
# web process is up, lets it sit idle for 10 s, then adds up the
# proportional set size (PSS) of the application and every process under it
# (the web and network processes).
#
#   bench/window_memory.sh [PATH/TO/halvik] [IDLE_SECONDS]
#
# Prints each process's PSS, RSS and private (unshared) memory, the total,
# and its ratio to the goal of 170 MB. Exits 0 when the total is under the
# goal, 1 when it is not, and 2 when the window did not come up.
#
# PSS splits each shared page among every process that maps it, also those
# outside this tree: WebKit's libraries, Mesa and the fonts mapped by other
# programs running at the same time (another browser, a test run) lower the
# figure. The script names such programs, and where it may read the page
# frames (as root) it also prints the tree's own PSS, which splits pages only
# among the tree's processes: what the tree costs with nothing beside it.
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
total_private=0
measured=()
printf '%-22s %8s %10s %10s %13s\n' process pid "PSS (kB)" "RSS (kB)" "Private (kB)"
for p in $(tree); do
  [ -r /proc/"$p"/smaps_rollup ] || continue
  read -r pss rss private < <(awk '/^Pss:/ {pss = $2} /^Rss:/ {rss = $2}
    /^Private_(Clean|Dirty):/ {private += $2} END {print pss, rss, private}' \
    /proc/"$p"/smaps_rollup)
  printf '%-22s %8s %10s %10s %13s\n' "$(cat /proc/"$p"/comm)" "$p" "$pss" "$rss" "$private"
  total_pss=$((total_pss + pss))
  total_rss=$((total_rss + rss))
  total_private=$((total_private + private))
  measured+=("$p")
done
awk -v pss="$total_pss" -v rss="$total_rss" -v private="$total_private" -v goal="$goal_mb" 'BEGIN {
  printf "total PSS %.1f MB, RSS %.1f MB, private %.1f MB; goal PSS under %d MB: %.2fx the goal\n",
         pss / 1024, rss / 1024, private / 1024, goal, pss / 1024 / goal }'

# Programs outside the tree (and its own X server) that map the big shared
# parts: each of them lowers the PSS above.
others=()
for d in /proc/[0-9]*; do
  p="${d#/proc/}"
  case " ${measured[*]} ${pids[*]} " in *" $p "*) continue ;; esac
  grep -qE 'libwebkit2gtk|libjavascriptcoregtk|libLLVM|NotoSansCJK' "$d/maps" 2>/dev/null || continue
  others+=("$(cat "$d/comm" 2>/dev/null)[$p]")
done
if [ ${#others[@]} -gt 0 ]; then
  echo "shared with ${#others[@]} programs outside the tree: ${others[*]}"
fi

# The tree's own PSS: each resident page split among the tree's processes
# that map it (page frame numbers from pagemap, readable as root).
if command -v python3 >/dev/null; then
  python3 - "${measured[@]}" <<'PY' || true
import re, struct, sys
from collections import Counter
frames = {}
for pid in sys.argv[1:]:
    seen = []
    try:
        with open(f"/proc/{pid}/smaps") as smaps, open(f"/proc/{pid}/pagemap", "rb") as pagemap:
            start = end = 0
            for line in smaps:
                m = re.match(r"([0-9a-f]+)-([0-9a-f]+) ", line)
                if m:
                    start, end = int(m.group(1), 16), int(m.group(2), 16)
                elif line.startswith("Rss:") and int(line.split()[1]) > 0:
                    pagemap.seek(start // 4096 * 8)
                    for (entry,) in struct.iter_unpack("<Q", pagemap.read((end - start) // 4096 * 8)):
                        if entry >> 63:
                            seen.append(entry & ((1 << 55) - 1))
    except OSError:
        sys.exit(0)
    if seen and not any(seen):
        sys.exit(0)  # frame numbers hidden without the right to read them
    frames[pid] = seen
mappers = Counter()
for seen in frames.values():
    mappers.update(set(seen))
own = {pid: sum(1 / mappers[f] for f in seen) * 4 for pid, seen in frames.items()}
print("tree's own PSS %.1f MB (%s)" % (sum(own.values()) / 1024,
      ", ".join("%s %.1f" % (pid, kb / 1024) for pid, kb in own.items())))
PY
fi
[ "$total_pss" -lt $((goal_mb * 1024)) ]
