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
# Both services in the foreground; Ctrl-C stops them. A store without an administrator gets one,
# "admin" with a fresh password printed here once.
if [[ -x "$home/tarnwelld" && -x "$home/tarnweb" && -x "$home/tarnwell-admin" ]]; then
  if "$home/tarnwell-admin" config show 2>/dev/null | grep -q '^administrator: (none)'; then
    password=$(head -c 12 /dev/urandom | base64 | tr -d '/+=' | head -c 16)
    printf '%s\n' "$password" | "$home/tarnwell-admin" config set --admin admin --password-stdin
    echo "run: administrator admin, password $password"
  fi
  web_port=$("$home/tarnwell-admin" config show | sed -n 's/^web port: //p')
  "$home/tarnwelld" & server_pid=$!
  "$home/tarnweb" & web_pid=$!
  trap 'kill -TERM $web_pid $server_pid 2>/dev/null; wait' INT TERM
  echo "run: tarnwelld (pid $server_pid) and tarnweb (pid $web_pid); web administration at http://localhost:$web_port/"
  wait
fi
