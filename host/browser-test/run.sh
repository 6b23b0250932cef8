#!/usr/bin/env bash
# Installs the browser test's npm packages when needed, then runs it.
#   run.sh --host EXE --sim EXE --source DIR
set -euo pipefail
cd "$(dirname "$0")"
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
exec node run.mjs "$@"
