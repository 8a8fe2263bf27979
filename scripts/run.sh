#!/usr/bin/env bash
# The run command: installs what is missing, builds, prepares a program home with an initialised
# store, and starts the services that exist. Home: $TARNWELL_HOME, else ./home.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/deps.sh
scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWELL_TESTS=OFF
home=${TARNWELL_HOME:-$top/home}
mkdir -p "$home/html/logs" "$home/run"
cp -r build/bin/. "$home/"
export TARNWELL_HOME=$home ROSTERY_DB=$home/rostery.db
echo "run: program home $home"
if [[ -x "$home/tarnwell-admin" ]]; then
  "$home/tarnwell-admin" init
  echo "run: store $ROSTERY_DB initialised"
fi
