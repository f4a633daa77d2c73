#!/usr/bin/env bash
# Real browsers read Orvello Camera: Chromium (driven by playwright-core) and
# Firefox (puppeteer-core over WebDriver BiDi) open it through the Camera
# portal and PipeWire, from the whole stack, inside a private PipeWire session
# with the portal. Runs once, whatever the presets: the default build's
# browser suite (ctest label "browser"), within ORVELLO_BROWSER_TEST_SECONDS
# (600 by default).
#
# The browsers and the portal are installed here, for this stage only
# (tests/browser/debian-packages.txt), and the npm drivers from
# tests/browser/package-lock.json; neither downloads a browser of its own.
# What cannot be had skips with its reason.
set -euo pipefail

root=${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
seconds=${ORVELLO_BROWSER_TEST_SECONDS:-600}
browser_dir="$root/tests/browser"

skip() {
    echo "browser tests: skipped: $*"
    exit 0
}

for script in pipewire-session.sh portal-session.sh; do
    [[ -x $root/scripts/lib/$script ]] || skip "scripts/lib/$script is missing"
done

# shellcheck source=../lib/stage-packages.sh
source "$root/scripts/lib/stage-packages.sh"
package_status=0
stage_packages_install "browser tests" "$browser_dir/debian-packages.txt" || package_status=$?
case $package_status in
0) ;;
2) skip "$stage_packages_reason" ;;
*)
    echo "browser tests: $stage_packages_reason" >&2
    exit 1
    ;;
esac

command -v npm >/dev/null || skip "npm is not installed"
(
    cd "$browser_dir"
    stamp=node_modules/.orvello-lock.sha256
    lock=$(sha256sum package-lock.json | cut -d' ' -f1)
    if [[ ! -f $stamp || $(cat "$stamp") != "$lock" ]]; then
        # The drivers use the system's browsers: no browser download.
        PUPPETEER_SKIP_DOWNLOAD=1 PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 \
            npm ci --ignore-scripts --no-audit --no-fund --loglevel=error
        printf '%s\n' "$lock" >"$stamp"
    fi
)

# The default build has the suite; after a sanitizer-only run it may not be
# built yet.
cmake --preset default -S "$root" >/dev/null
cmake --build --preset default --target orvello_browser_tests --parallel "$(nproc)" >/dev/null

logs="$root/build/tests/browser-logs"
rm -rf "$logs"
mkdir -p "$logs"
export PIPEWIRE_SESSION_LOG_DIR=$logs PORTAL_SESSION_LOG_DIR=$logs
status=0
timeout --kill-after=10 "$seconds" \
    "$root/scripts/lib/pipewire-session.sh" "$root/scripts/lib/portal-session.sh" \
    ctest --test-dir "$root/build" -L browser --output-on-failure --verbose || status=$?
if ((status == 124)); then
    echo "browser tests: stopped after $seconds s (logs in $logs)"
elif ((status != 0)); then
    echo "browser tests: failed (session logs in $logs)"
fi
exit "$status"
