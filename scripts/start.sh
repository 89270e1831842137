#!/usr/bin/env bash
# Installs what building and running the hub needs and is missing (not the
# test tools: scripts/test.sh adds those), builds the optimised binary and
# starts the hub in ./run, which holds its config.yaml (made from
# config.example.yaml the first time) and its database. Stop it with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
echo "start: building the hub in build/release" >&2
cmake --preset release >/dev/null
cmake --build --preset release
mkdir -p run
# Readable by its owner only, since it will hold the API key.
[[ -e run/config.yaml ]] || install -m 0600 config.example.yaml run/config.yaml
cd run
exec ../build/release/vantorel-hub
