#!/usr/bin/env bash
# Installs the face analysis models: the npm packages pinned in
# models/package-lock.json, unpacked into models/dist/ and copied into the
# default build tree's resources (build/share/orvello/models/). Every build
# tree also copies models/dist/ into its own share/orvello/models/ when it
# builds. Idempotent: npm runs only when the lock file changed.
set -euo pipefail

root=${1:?usage: 20-models.sh <repository root>}
models="$root/models"
cd "$models"

stamp=node_modules/.orvello-lock.sha256
wanted=$(sha256sum package-lock.json | cut -d' ' -f1)
if [[ ! -f $stamp || $(cat "$stamp") != "$wanted" ]]; then
    npm ci --ignore-scripts --no-audit --no-fund --loglevel=error
    printf '%s\n' "$wanted" >"$stamp"
fi

node extract-models.js node_modules dist

resources="$root/build/share/orvello/models"
mkdir -p "$resources"
for model in dist/*.tflite; do
    cmp -s "$model" "$resources/$(basename "$model")" || cp "$model" "$resources/"
done
