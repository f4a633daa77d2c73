#!/usr/bin/env bash
# Copies the photographs the vision tests use (see tests/fixtures/faces/README.md)
# out of Debian's python3-skimage package without installing it. Idempotent.
set -euo pipefail

root=${1:?usage: 21-test-images.sh <repository root>}
fixtures="$root/tests/fixtures/faces"
images=(astronaut.png coffee.png)

missing=0
for image in "${images[@]}"; do
    [[ -s $fixtures/$image ]] || missing=1
done
((missing)) || exit 0

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

download() { (cd "$work" && apt-get download -q python3-skimage >/dev/null 2>&1); }
if ! download; then
    # A fresh machine may not have the package lists yet.
    sudo=()
    if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi
    "${sudo[@]}" apt-get update -q >/dev/null
    download
fi

package=("$work"/python3-skimage_*.deb)
dpkg-deb -x "${package[0]}" "$work/unpacked"
data="$work/unpacked/usr/lib/python3/dist-packages/skimage/data"
mkdir -p "$fixtures"
for image in "${images[@]}"; do
    install -m 0644 "$data/$image" "$fixtures/$image"
done
echo "test images: copied ${images[*]} into $fixtures"
