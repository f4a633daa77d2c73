#!/usr/bin/env bash
# The installed Orvello and its Debian package, once per CI run, on the
# default build (build/):
#
#   1. `cmake --install` into a temporary prefix, run that installed tree
#      end to end (tests/packaging/check-installed-stack.sh) and register the
#      camera extension and the login item from it;
#   2. `cpack -G DEB`, then lintian on the package (an error fails);
#   3. with root (or sudo): `apt-get install ./orvello_*.deb`, check what
#      dpkg -L lists, run the installed programs end to end again, start them,
#      reinstall the package over them (an upgrade: they keep running) and
#      `apt-get remove` it: nothing of it may be left running or on disk,
#      nor the v4l2loopback configuration its helper wrote (another
#      program's stays); installed again and purged, the same.
#
# The default build is brought up to date first, with
# $CMAKE_BUILD_PARALLEL_LEVEL jobs (all cores when unset).
#
# Each step has its own time limit. Step 3 is skipped, saying why, without
# root or when an orvello package is installed already (it is not ours to
# remove).
set -euo pipefail

root=${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
build="$root/build"
check="$root/tests/packaging/check-installed-stack.sh"
work_log=$(mktemp /tmp/orvello-package-build-XXXXXX.log)
trap 'rm -f "$work_log"' EXIT
step() { printf '\033[1m--> %s\033[0m\n' "$*"; }
fail() {
    printf 'package test: %s\n' "$*" >&2
    exit 1
}

if [[ ! -f $build/CMakeCache.txt ]]; then
    echo "package test: no default build in $build (scripts/test or scripts/test all makes it), skipped"
    exit 0
fi
# The package is made from the default build as it is now.
cmake --build "$build" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" >"$work_log" 2>&1 || fail "the default build failed: $(tail -20 "$work_log")"
[[ -x $build/bin/orvello ]] || fail "the default build has no bin/orvello"

# One run at a time on a machine: the package step installs into /usr.
exec 9>/tmp/orvello-package-test.lock
flock 9

work=$(mktemp -d /tmp/orvello-package-XXXXXX)
trap 'rm -rf "$work" "$work_log"' EXIT

step "Installing into a temporary prefix"
timeout 300 cmake --install "$build" --prefix "$work/installed" --strip >"$work/install.log" ||
    fail "cmake --install failed: $(tail -20 "$work/install.log")"
# Moved after the install: the programs find everything from where they are.
mv "$work/installed" "$work/prefix"
timeout 120 "$check" "$work/prefix" "$build" "$work/installed"

step "Registering the camera and the login item from the installed tree"
# The build's registration tests, run from the installation's bin/: they
# register whatever tree they belong to, so here they must register the
# installed extension and the installed application.
cmake --build "$build" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target orvello_e2e_sysext_tests >/dev/null
cp "$build/tests/orvello_e2e_sysext_tests" "$work/prefix/bin/"
timeout 180 "$work/prefix/bin/orvello_e2e_sysext_tests" >"$work/registration.log" 2>&1 ||
    fail "registration from the installed tree failed: $(tail -30 "$work/registration.log")"
grep -E '^\[  (PASSED|SKIPPED) ' "$work/registration.log" | sed 's/^/  /'
grep -q '^\[  SKIPPED ' "$work/registration.log" && fail "a registration test skipped in the installed tree"
rm "$work/prefix/bin/orvello_e2e_sysext_tests"

step "Building the Debian package"
rm -rf "$build/packages"
(cd "$build" && timeout 600 cpack -G DEB) >"$work/cpack.log" 2>&1 || fail "cpack failed: $(tail -20 "$work/cpack.log")"
debs=("$build"/packages/orvello_*.deb)
[[ -f ${debs[0]} ]] || fail "cpack wrote no package"
deb=${debs[0]}
printf '  %s, %s bytes\n' "$(basename "$deb")" "$(stat -c %s "$deb")"
dpkg-deb -f "$deb" Depends Recommends | sed 's/^/  /'
# Every file below /usr: a package puts nothing elsewhere.
outside=$(dpkg-deb -c "$deb" | awk '{print $6}' | grep -v -e '^\./usr/' -e '^\./$' || true)
[[ -z $outside ]] || fail "files outside /usr: $outside"

if command -v lintian >/dev/null; then
    step "lintian"
    # Run as root here, which lintian warns about on standard error.
    timeout 300 lintian --fail-on error "$deb" 2> >(grep -v 'root privileges' >&2) || fail "lintian found errors"
else
    echo "lintian: not installed (Debian package lintian), skipped"
fi

sudo=()
if [[ $(id -u) -ne 0 ]]; then
    if sudo -n true 2>/dev/null; then
        sudo=(sudo -n)
    else
        echo "package install: needs root or password-less sudo, skipped"
        exit 0
    fi
fi
if dpkg-query -W -f='${Status}' orvello 2>/dev/null | grep -q 'install ok installed'; then
    echo "package install: an orvello package is installed on this machine already, skipped"
    exit 0
fi

step "apt-get install ./$(basename "$deb")"
export DEBIAN_FRONTEND=noninteractive
cp "$deb" "$work/"
timeout 600 "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends \
    "$work/$(basename "$deb")" >"$work/apt-install.log" 2>&1 ||
    fail "apt-get install failed: $(tail -20 "$work/apt-install.log")"
removed=0
remove_package() {
    ((removed)) && return 0
    removed=1
    timeout 300 "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 remove -y -q orvello >"$work/apt-remove.log" 2>&1
}
other_loopback=/etc/modprobe.d/00-orvello-package-test-other.conf
trap 'remove_package || true; "${sudo[@]}" rm -f "$other_loopback"; rm -rf "$work" "$work_log"' EXIT

dpkg -L orvello >"$work/files"
for wanted in /usr/share/applications/io.orvello.MiranoApp.desktop \
    /usr/share/icons/hicolor/scalable/apps/io.orvello.MiranoApp.svg \
    /usr/share/icons/hicolor/48x48/apps/io.orvello.MiranoApp.png \
    /usr/share/metainfo/io.orvello.MiranoApp.metainfo.xml \
    /usr/share/man/man1/orvello.1.gz /usr/share/man/man1/orvello-camera-view.1.gz \
    /usr/share/man/man1/orvello-demo-camera.1.gz; do
    grep -qx "$wanted" "$work/files" || fail "dpkg -L orvello does not list $wanted"
done
version=$(/usr/bin/orvello --version)
printf '  %s\n' "$version"
[[ $version == "orvello $(dpkg-query -W -f='${Version}' orvello | sed 's/-[^-]*$//') "* ]] ||
    fail "orvello --version says \"$version\""
timeout 120 "$check" /usr "$build"

step "Upgrading and removing the package with Orvello running"
# As a session would have them: the extension, a demo camera, the application.
runtime=$(mktemp -d /tmp/orvello-runtime-XXXXXX)
chmod 0700 "$runtime"
(
    export XDG_RUNTIME_DIR=$runtime HOME=$work/home XDG_CONFIG_HOME=$work/home/.config QT_QPA_PLATFORM=offscreen
    unset DBUS_SESSION_BUS_ADDRESS
    mkdir -p "$XDG_CONFIG_HOME"
    setsid /usr/libexec/orvello/orvello-camera-extension >/dev/null 2>&1 &
    setsid /usr/bin/orvello-demo-camera >/dev/null 2>&1 &
    setsid /usr/bin/orvello >/dev/null 2>&1 &
)
running() {
    for link in /proc/[0-9]*/exe; do
        case $(readlink "$link" 2>/dev/null) in
        /usr/bin/orvello* | /usr/libexec/orvello/*) echo "${link//[^0-9]/}" ;;
        esac
    done
}
for _ in $(seq 50); do
    [[ $(running | wc -l) -ge 3 ]] && break
    sleep 0.1
done
[[ $(running | wc -l) -ge 3 ]] || fail "the installed programs did not start"

# An upgrade (the same package again) replaces the files and leaves the
# running programs running; the removal then ends them, old files or not.
before=$(running | sort)
timeout 600 "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y -q --reinstall --no-install-recommends \
    "$work/$(basename "$deb")" >"$work/apt-reinstall.log" 2>&1 ||
    fail "apt-get install --reinstall failed: $(tail -20 "$work/apt-reinstall.log")"
[[ $(running | sort) == "$before" ]] || fail "the upgrade ended or started Orvello programs"
/usr/bin/orvello --version >/dev/null || fail "orvello does not run after the upgrade"
echo "  an upgrade leaves Orvello running"
# The v4l2loopback configuration as the helper leaves it once the camera was
# registered: the removal takes it (postrm), not a file of another program.
loopback_files=(/etc/modprobe.d/orvello-v4l2loopback.conf /etc/modules-load.d/orvello-v4l2loopback.conf)
write_loopback_files() {
    "${sudo[@]}" mkdir -p /etc/modprobe.d /etc/modules-load.d
    printf 'options v4l2loopback devices=1 video_nr=10 exclusive_caps=1 max_buffers=4 card_label="Orvello Camera"\n' |
        "${sudo[@]}" tee "${loopback_files[0]}" >/dev/null
    printf 'v4l2loopback\n' | "${sudo[@]}" tee "${loopback_files[1]}" >/dev/null
    printf 'options v4l2loopback card_label="Other"\n' | "${sudo[@]}" tee "$other_loopback" >/dev/null
}
check_loopback_files() {
    for file in "${loopback_files[@]}"; do
        [[ ! -e $file ]] || fail "$file is left after $1"
    done
    [[ -f $other_loopback ]] || fail "$1 removed another program's $other_loopback"
    "${sudo[@]}" rm -f "$other_loopback"
}
write_loopback_files
remove_package || fail "apt-get remove failed: $(tail -20 "$work/apt-remove.log")"
left=$(running)
if [[ -n $left ]]; then
    # shellcheck disable=SC2086
    kill $left 2>/dev/null || true
    fail "still running after the removal: pids $left"
fi
rm -rf "$runtime"
while IFS= read -r path; do
    [[ -d $path ]] && continue
    [[ -e $path || -L $path ]] && fail "$path is left after the removal"
done <"$work/files"
for folder in /usr/share/orvello /usr/libexec/orvello /usr/lib/orvello /usr/share/doc/orvello; do
    [[ ! -e $folder ]] || fail "$folder is left after the removal"
done
# "rc": dpkg keeps the postrm until a purge, nothing else.
status=$(dpkg-query -W -f='${db:Status-Abbrev}' orvello 2>/dev/null || true)
[[ -z $status || $status == un* || $status == rc* ]] || fail "dpkg still knows orvello after the removal ($status)"
check_loopback_files "apt-get remove"
echo "  removed; nothing of the package is left running or on disk, nor its v4l2loopback configuration"

step "Purging the package"
timeout 600 "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends \
    "$work/$(basename "$deb")" >"$work/apt-install.log" 2>&1 ||
    fail "apt-get install failed: $(tail -20 "$work/apt-install.log")"
removed=0
write_loopback_files
timeout 300 "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 purge -y -q orvello >"$work/apt-purge.log" 2>&1 ||
    fail "apt-get purge failed: $(tail -20 "$work/apt-purge.log")"
removed=1
check_loopback_files "apt-get purge"
status=$(dpkg-query -W -f='${db:Status-Abbrev}' orvello 2>/dev/null || true)
[[ -z $status || $status == un* ]] || fail "dpkg still knows orvello after the purge ($status)"
echo "  purged; its v4l2loopback configuration is gone"
