#!/usr/bin/env bash
# Builds the node when needed and runs it on the sample configuration.
set -euo pipefail
cd "$(dirname "$0")"
ETC=/opt/tovek/palun3/node
if [ ! -x build/bin/palun_node ] || [ -n "$(find src CMakeLists.txt -newer build/bin/palun_node -print -quit)" ]; then
  ./scripts/install-deps
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build --target palun_node >/dev/null
fi
# The sample configuration goes in only where the user has none; a user's file is never replaced.
mkdir -p "$ETC"
for f in etc/*.ini; do
  [ -e "$ETC/$(basename "$f")" ] || cp "$f" "$ETC/"
done
exec build/bin/palun_node
