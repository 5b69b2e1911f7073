#!/usr/bin/env bash
# scripts/local-checks.sh: checks that need a browser, run by hand (not part of CI): installs
# Debian's chromium and draws the benchmark page, the test report page and a flame graph into
# build/local-checks/ (see tests/qc/chromium_pages.py). Run `make build` first.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SUDO=()
[[ $(id -u) -eq 0 ]] || SUDO=(sudo)
if ! command -v chromium >/dev/null; then
  "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 update -qq
  "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
    --no-install-recommends chromium
fi
cd "$ROOT"
PYTHONPATH=build/python .venv/bin/python tests/qc/chromium_pages.py build/local-checks
