#!/usr/bin/env bash
# Compiler launcher for measuring a build: runs the command it is given and
# appends "<cpu seconds> <wall seconds> <output>" to the file named by
# HALVIK_COMPILE_TIMES (user plus system time of the compiler and its
# children). Used instead of the gate and ccache when the compile time of a
# clean build is measured; see bench/compile_time.md.
set -u
log="${HALVIK_COMPILE_TIMES:?set HALVIK_COMPILE_TIMES to the log file}"
out="?"
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  if [ "${args[$i]}" = "-o" ] && [ $((i + 1)) -lt ${#args[@]} ]; then out="${args[$((i + 1))]}"; fi
done
stats="$(mktemp)"
/usr/bin/time -f "%U %S %e" -o "$stats" "$@"
rc=$?
read -r user sys wall <"$stats" || true
rm -f "$stats"
if [ "$rc" -eq 0 ]; then
  cpu="$(awk -v u="${user:-0}" -v s="${sys:-0}" 'BEGIN { printf "%.2f", u + s }')"
  echo "$cpu ${wall:-0} $out" >>"$log"
fi
exit "$rc"
