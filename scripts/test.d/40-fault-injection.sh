#!/usr/bin/env bash
# The fault-injection suite on the default build's programs, once (not under
# every sanitizer): cameras, the extension and readers killed or stopped,
# quitting under load, damaged resources and bad stored settings. About
# five minutes; bounded by ORVELLO_FAULTS_TIMEOUT seconds (600 by default).
set -euo pipefail

root=${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
exec timeout --kill-after=10 "${ORVELLO_FAULTS_TIMEOUT:-600}" "$root/scripts/faults/run" "$root/build"
