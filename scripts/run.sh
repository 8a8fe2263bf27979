#!/usr/bin/env bash
# The run command: installs what is missing, builds, prepares a program home with an initialised
# store (an administrator account and a first datastore on first run), and runs both services in
# the foreground until Ctrl-C. Home: $TARNWELL_HOME, else ./home.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/deps.sh
scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWELL_TESTS=OFF
home=${TARNWELL_HOME:-$top/home}
mkdir -p "$home/html/logs" "$home/run" "$home/shares/public"
cp -r build/bin/. "$home/"
export TARNWELL_HOME=$home ROSTERY_DB=$home/rostery.db TARNWELL_CONTROL_SOCKET=$home/run/tarnwellsvc
admin="$home/tarnwell-admin"
"$admin" init >/dev/null
echo "run: program home $home, store $ROSTERY_DB"

# First run: an administrator with a fresh password, and a datastore anyone may read.
if "$admin" config show | grep -q '^administrator: (none)'; then
  password=$(head -c 12 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 16)
  "$admin" config set --admin admin --password "$password" >/dev/null
  printf '%s\n' "$password" >"$home/admin-password"
  chmod 600 "$home/admin-password"
  echo "run: administrator 'admin' created, password $password (kept in $home/admin-password)"
fi
if ! "$admin" datastore list | grep -qw 'public'; then
  "$admin" datastore add public "$home/shares/public" >/dev/null
  echo "run: datastore 'public' exports $home/shares/public"
fi

pids=()
stop() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait
}
trap stop INT TERM EXIT

"$home/tarnwelld" &
pids+=($!)
file_port=$("$admin" config show | awk '/^port:/ {print $2}')
echo "run: tarnwelld (pid ${pids[0]}) serves the file protocol on port ${file_port:-6260}"
if [[ -x "$home/tarnweb" ]]; then
  "$home/tarnweb" &
  pids+=($!)
  web_port=$("$admin" config show | awk '/^web port:/ {print $3}')
  echo "run: tarnweb (pid ${pids[1]}) serves the administration pages at http://localhost:${web_port:-6280}/"
fi
echo "run: try 'TARN_PASSWORD= $home/tarn -p ${file_port:-6260} datastores'; Ctrl-C stops both services"
wait -n || true
