# shellcheck shell=bash disable=SC2034 # stage_packages_reason is read by the caller
# Installs the Debian packages that one test stage alone needs, listed one a
# line in a file (`#` starts a comment); only the ones not installed yet, as
# root or through sudo. Sourced, never run:
#
#   source scripts/lib/stage-packages.sh
#   stage_packages_install "browser tests" tests/browser/debian-packages.txt
#
# Returns 0 once every package is installed; 2 when some are missing and
# there is neither root nor sudo to install them; 1 when apt-get failed.
# In the last two cases stage_packages_reason says why. apt-get waits up to
# 600 s for the package lock and each of its runs gets 900 s.

stage_packages_reason=""

stage_packages_install() {
    local label=$1 list=$2 pkg status
    local -a wanted missing=() sudo=()
    stage_packages_reason=""
    mapfile -t wanted < <(sed -e 's/#.*//' -e 's/^[[:space:]]*//' -e 's/[[:space:]]*$//' -e '/^$/d' "$list")
    for pkg in "${wanted[@]}"; do
        status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
        [[ $status == "install ok installed" ]] || missing+=("$pkg")
    done
    ((${#missing[@]})) || return 0
    if [[ $(id -u) -ne 0 ]]; then
        if ! command -v sudo >/dev/null; then
            stage_packages_reason="missing ${missing[*]}, and no root or sudo to install them"
            return 2
        fi
        sudo=(sudo)
    fi
    echo "$label: installing ${missing[*]}"
    if ! timeout 900 "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
        apt-get -o DPkg::Lock::Timeout=600 update -q ||
        ! timeout 900 "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
            apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends \
            "${missing[@]}"; then
        stage_packages_reason="cannot install ${missing[*]}"
        return 1
    fi
    return 0
}
