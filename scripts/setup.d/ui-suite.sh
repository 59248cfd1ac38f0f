#!/usr/bin/env bash
# Installs the npm package of the web UI's browser suite (playwright-core,
# which drives Debian's chromium). No-op when installed.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
suite="$root/app/tests/ui"
stamp="$suite/node_modules/.installed-lock"
if [ -f "$stamp" ] && cmp -s "$stamp" "$suite/package-lock.json"; then
  exit 0
fi
if ! command -v npm >/dev/null 2>&1; then
  echo "ui-suite: npm is missing" >&2
  exit 1
fi
echo "ui-suite: installing the browser suite's packages" >&2
(cd "$suite" && npm ci --no-audit --no-fund --loglevel=error)
cp "$suite/package-lock.json" "$stamp"
