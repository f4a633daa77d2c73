#!/usr/bin/env bash
# Runs an installed Orvello end to end, as a user of that installation would:
#
#   tests/packaging/check-installed-stack.sh PREFIX BUILD [INSTALLED_AS]
#
# PREFIX is the installed tree (a temporary prefix, or /usr for the package),
# BUILD the build tree it came from, INSTALLED_AS the prefix the tree was
# installed for if it was moved since. Checks that every file the build tree
# holds under share/ and libexec/orvello/ is installed unchanged (policies:
# naming the installed helper), then starts the installed camera extension,
# demo camera and application (offscreen) on private runtime and config
# directories, reads Orvello Camera with the installed orvello-camera-view,
# and requires a framed face in what it read and no resource the application
# failed to load. Exit status 0 when all holds.
set -euo pipefail

prefix=${1:?usage: check-installed-stack.sh PREFIX BUILD [INSTALLED_AS]}
build=${2:?usage: check-installed-stack.sh PREFIX BUILD [INSTALLED_AS]}
installed_as=${3:-$prefix}
log() { printf '  %s\n' "$*"; }
fail() {
    printf 'installed stack (%s): %s\n' "$prefix" "$*" >&2
    exit 1
}

# 1. The files: programs, and every resource of the build tree.
for program in bin/orvello bin/orvello-camera-view bin/orvello-demo-camera \
    libexec/orvello/orvello-camera-extension; do
    [[ -x $prefix/$program ]] || fail "$program is missing"
done
# Everything the build tree holds under share/ (resources, launcher entry,
# icons, metadata, manual pages, policies) and libexec/orvello/ (the
# extension and its helpers) is what the programs and the desktop read.
resources=0
while IFS= read -r -d '' file; do
    relative=${file#"$build/"}
    installed=$prefix/$relative
    if [[ $relative == share/polkit-1/actions/*.policy ]]; then
        # Written at install time: it names the helper by its installed path.
        [[ -s $installed ]] || fail "$relative is missing"
        while IFS= read -r helper; do
            [[ $helper == "$installed_as/libexec/orvello/"* ]] ||
                fail "$relative names $helper, not a program of $installed_as/libexec/orvello"
            [[ -x $prefix/libexec/orvello/${helper##*/} ]] || fail "$relative names $helper, which is not installed"
        done < <(sed -n 's|.*"org.freedesktop.policykit.exec.path">\([^<]*\)<.*|\1|p' "$installed")
    elif [[ $(head -c 4 "$file" | od -An -c | tr -d ' ') == 177ELF ]]; then
        # Machine code (programs, the eye-lift kernel) may be installed stripped.
        [[ -s $installed ]] || fail "$relative is missing"
    else
        cmp -s "$file" "$installed" || fail "$relative is missing or differs"
    fi
    resources=$((resources + 1))
done < <(find "$build/share" "$build/libexec/orvello" -type f -print0)
[[ -f $build/share/orvello/Info ]] || fail "the build tree $build has no resources"
for model in face_detection_short_range face_landmark selfie_segmentation_landscape; do
    [[ -f $prefix/share/orvello/models/$model.tflite ]] || fail "model $model is not installed"
done
log "programs and $resources files of the build tree installed"

# 2. The installed programs together.
work=$(mktemp -d /tmp/orvello-installed-XXXXXX)
children=()
cleanup() {
    for ((i = ${#children[@]} - 1; i >= 0; i--)); do
        kill "${children[i]}" 2>/dev/null || true
        wait "${children[i]}" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/runtime" "$work/home/.config"
chmod 0700 "$work/runtime"
export XDG_RUNTIME_DIR=$work/runtime HOME=$work/home XDG_CONFIG_HOME=$work/home/.config
export QT_QPA_PLATFORM=offscreen
unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY

"$prefix/libexec/orvello/orvello-camera-extension" >"$work/extension.log" 2>&1 &
children+=("$!")
"$prefix/bin/orvello-demo-camera" >"$work/demo.log" 2>&1 &
children+=("$!")
for _ in $(seq 100); do
    grep -q '^ready' "$work/demo.log" && break
    sleep 0.1
done
grep -q '^ready' "$work/demo.log" || fail "the demo camera did not start: $(cat "$work/demo.log")"
"$prefix/bin/orvello" >"$work/app.log" 2>&1 &
app=$!
children+=("$app")

# The reader is what makes the application start the camera. The demo's
# portrait walks to the edges of its picture, where no crop can keep the
# whole face in view, so a few frames a couple of seconds apart are looked
# at and one framed face is enough.
sleep 2
kill -0 "$app" 2>/dev/null || fail "the application ended at once: $(cat "$work/app.log")"
found=0
for attempt in 1 2 3 4 5; do
    if ! "$prefix/bin/orvello-camera-view" read --seconds 2 --png "$work/frame.png" >"$work/view.log" 2>&1; then
        fail "orvello-camera-view could not read Orvello Camera: $(cat "$work/view.log")"
    fi
    if "$build/tests/orvello-framed-face-check" "$work/frame.png" "$build/share/orvello/models" \
        >"$work/face.log" 2>&1; then
        found=1
        break
    fi
done
log "read Orvello Camera: $(grep -i 'frames/s' "$work/view.log" | tail -1)"
if ((!found)); then
    mkdir -p "$build/tests/artefacts/installed"
    cp "$work/frame.png" "$work/app.log" "$work/demo.log" "$work/extension.log" "$build/tests/artefacts/installed/"
    fail "no framed face in $attempt frames of Orvello Camera: $(cat "$work/face.log") (the last frame and the logs are in $build/tests/artefacts/installed/)"
fi
log "frame $attempt: $(cat "$work/face.log")"
if grep -Ei 'cannot load|warp kernel|warp function' "$work/app.log"; then
    fail "the application could not load a resource (above)"
fi
kill -0 "$app" 2>/dev/null || fail "the application ended: $(cat "$work/app.log")"
log "installed stack works"
