#!/usr/bin/env bash
# Compiler launcher: lets at most as many compilers run on this machine at
# once as it has processors, however many builds run side by side, then hands
# the command to ccache (when present). One lock file per slot.
set -u
slots="${HALVIK_COMPILE_SLOTS:-$(nproc)}"
dir="${TMPDIR:-/tmp}/halvik-compile-gate-$(id -u)"
mkdir -p "$dir" 2>/dev/null
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(ccache)
  # The test programs use a precompiled header, which ccache only caches
  # with these relaxations (the header is included with -include).
  export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros}"
  # Paths inside the checkout are hashed relative to it, so several checkouts
  # of the same sources (side-by-side worktrees) share their cached objects.
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(cd "$(dirname "$0")/.." && pwd)}"
  export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
fi
# A free slot if there is one; otherwise wait (without spinning) on one.
for ((i = 0; i < slots; i++)); do
  exec {fd}>"$dir/slot.$i" || continue
  if flock -n "$fd"; then
    exec "${launcher[@]}" "$@"
  fi
  exec {fd}>&-
done
exec {fd}>"$dir/slot.$(($$ % slots))"
flock "$fd"
# The lock stays held by this process (and the compiler it becomes).
exec "${launcher[@]}" "$@"
