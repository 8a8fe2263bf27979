#!/usr/bin/env bash
# Static-file throughput of the HTTP engine (tarnwell-httpd) against nginx with one worker,
# measured in the same run on the same files: requests/s for a 1 KiB file with keep-alive and
# MB/s for a 1 MiB file (wrk, 1 thread, 32 connections). Prints each figure and the ratios.
#
# Usage: bench/http_static.sh [build-dir]   (default: build; DURATION=10s to change the length)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
build=${1:-$repo/build}
duration=${DURATION:-10s}
peer_conf=${PEER_NGINX_CONF:-}
for candidate in "$repo/../shared/bench/peer-nginx.conf" /work/shared/bench/peer-nginx.conf; do
  [[ -z "$peer_conf" && -f "$candidate" ]] && peer_conf=$candidate
done
[[ -f "$peer_conf" ]] || { echo "http_static: peer-nginx.conf not found (set PEER_NGINX_CONF)" >&2; exit 1; }

# The benchmark's own tools; not needed by the build or the tests.
need=()
command -v wrk >/dev/null || need+=(wrk)
[[ -x /usr/sbin/nginx ]] || need+=(nginx-light)
if ((${#need[@]})); then
  SUDO=$([[ $(id -u) -eq 0 ]] || echo sudo)
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

httpd=$build/bin/tarnwell-httpd
if [[ ! -x "$httpd" ]]; then
  cmake -S "$repo" -B "$build" -G Ninja >/dev/null
  cmake --build "$build" --target tarnwell-httpd -j2
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www" "$work/nginx/tmp"
head -c 1024 /dev/urandom >"$work/www/1k.bin"
head -c 1048576 /dev/urandom >"$work/www/1m.bin"
# nginx started as root serves as an unprivileged user, which must be able to read the files.
chmod -R a+rX "$work"

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
wait_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "http_static: nothing listens on port $1" >&2
  exit 1
}

nginx_port=$(free_port)
sed -e "s|@DIR@|$work|g" -e "s|listen 127.0.0.1:8080;|listen 127.0.0.1:$nginx_port;|" "$peer_conf" >"$work/nginx.conf"
/usr/sbin/nginx -c "$work/nginx.conf" -p "$work/nginx" 2>"$work/nginx/stderr" &
pids+=($!)
engine_port=$(free_port)
"$httpd" -o "root=$work/www" -o "ports=$engine_port" 2>"$work/httpd.stderr" &
pids+=($!)
wait_port "$nginx_port"
wait_port "$engine_port"

# Prints "requests/s MB/s" for one wrk run.
measure() {
  local out
  out=$(wrk -t1 -c32 -d"$duration" "$1")
  awk '
    /^Requests\/sec:/ { rps = $2 }
    /^Transfer\/sec:/ {
      v = $2; unit = v; sub(/[0-9.]+/, "", unit); sub(/[A-Za-z]+$/, "", v)
      f = (unit == "GB") ? 1024 : (unit == "MB") ? 1 : (unit == "KB") ? 1 / 1024 : 1 / 1048576
      mbs = v * f
    }
    END { printf "%.0f %.1f\n", rps, mbs }' <<<"$out"
}

for port in "$engine_port" "$nginx_port"; do
  curl -sf -o /dev/null "http://127.0.0.1:$port/1k.bin" || { echo "http_static: port $port does not serve" >&2; exit 1; }
done

read -r e_rps _ < <(measure "http://127.0.0.1:$engine_port/1k.bin")
read -r n_rps _ < <(measure "http://127.0.0.1:$nginx_port/1k.bin")
read -r _ e_mbs < <(measure "http://127.0.0.1:$engine_port/1m.bin")
read -r _ n_mbs < <(measure "http://127.0.0.1:$nginx_port/1m.bin")

printf '%-28s %12s %12s %8s\n' "" tarnwell nginx ratio
printf '%-28s %12s %12s %8s\n' "1 KiB, keep-alive (req/s)" "$e_rps" "$n_rps" \
  "$(awk -v a="$e_rps" -v b="$n_rps" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"
printf '%-28s %12s %12s %8s\n' "1 MiB (MB/s)" "$e_mbs" "$n_mbs" \
  "$(awk -v a="$e_mbs" -v b="$n_mbs" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"
