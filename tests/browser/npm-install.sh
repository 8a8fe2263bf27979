#!/usr/bin/env bash
# Installs the npm packages of the browser tests (playwright-core, from package-lock.json) into
# tests/browser/node_modules when they are missing. The browser is Debian's chromium; nothing here
# downloads one.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [[ -f "$here/node_modules/playwright-core/package.json" ]]; then
  exit 0
fi
if ! command -v npm >/dev/null 2>&1; then
  echo "browser tests: npm not found, the browser tests will be skipped"
  exit 0
fi
echo "browser tests: installing playwright-core into $here/node_modules"
cd "$here"
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
