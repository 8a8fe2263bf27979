#!/usr/bin/env bash
# tarnmount against the client library on the same server, measured in the same run: dd of a
# large file through the mount (read into /dev/null, written from a local file) against
# `tarn get` and `tarn put` of the same file, and a copy of a small-file tree (2,000 x 4 KiB)
# into the mount against the same copy straight into the datastore's folder. Prints each
# figure and the ratios (mount / peer; 1.0 = as fast).
#
# Usage: bench/mount_bench.sh [build-dir]   (default: build; SIZE_MB=1024 for the large file,
# default 256; needs /dev/fuse and the right to mount)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
build=${1:-$repo/build}
size_mb=${SIZE_MB:-256}
files=${FILES:-2000}

cmake -S "$repo" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target tarnwelld tarnmount tarn tarnwell-admin -j2 >/dev/null
bin=$build/bin

work=$(mktemp -d)
server_pid=
mnt=$work/mnt
cleanup() {
  mountpoint -q "$mnt" 2>/dev/null && fusermount3 -u "$mnt" || true
  [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
now() { date +%s.%N; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (a > 0 ? b / a : 0) }'; }
mbps() { awk -v mb="$1" -v s="$2" 'BEGIN { printf "%.1f", (s > 0 ? mb / s : 0) }'; }

# A program home with one user and one datastore he may write.
export TARNWELL_HOME=$work/home ROSTERY_DB=$work/home/rostery.db TARNWELL_CONTROL_SOCKET=$work/home/run/sock
mkdir -p "$TARNWELL_HOME/html/logs" "$TARNWELL_HOME/run" "$work/share" "$mnt"
port=$(free_port)
admin=$bin/tarnwell-admin
"$admin" init >/dev/null
"$admin" config set --address 127.0.0.1 --port "$port" >/dev/null
"$admin" group add bench >/dev/null
"$admin" user add bench --password pw --group bench >/dev/null
"$admin" datastore add bench "$work/share" --check-users --group bench:full >/dev/null
"$bin/tarnwelld" &
server_pid=$!
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.05
done
export TARN_PASSWORD=pw
"$bin/tarnmount" -p "$port" -u bench bench "$mnt"
tarn() { "$bin/tarn" -p "$port" -u bench "$@"; }

head -c $((size_mb * 1048576)) /dev/urandom >"$work/big.bin"
echo "mount_bench: ${size_mb} MiB file, ${files} x 4 KiB tree"

# Writes: the mount from the local file, tarn put of the same file.
t0=$(now); dd if="$work/big.bin" of="$mnt/w-mount.bin" bs=1M status=none; t1=$(now)
mount_write=$(seconds "$t0" "$t1")
t0=$(now); tarn put bench "$work/big.bin" '\w-tarn.bin' >/dev/null; t1=$(now)
tarn_write=$(seconds "$t0" "$t1")
cmp -s "$work/big.bin" "$work/share/w-mount.bin" || { echo "mount_bench: the mount wrote other bytes" >&2; exit 1; }

# Reads into a sink.
t0=$(now); dd if="$mnt/w-tarn.bin" of=/dev/null bs=1M status=none; t1=$(now)
mount_read=$(seconds "$t0" "$t1")
t0=$(now); tarn get bench '\w-mount.bin' - >/dev/null; t1=$(now)
tarn_read=$(seconds "$t0" "$t1")

# The small-file tree, first made locally.
tree=$work/tree
for ((i = 0; i < files; i++)); do
  d=$tree/d$((i % 20))
  [[ -d $d ]] || mkdir -p "$d"
  head -c 4096 /dev/urandom >"$d/f$i"
done
t0=$(now); cp -r "$tree" "$mnt/tree"; t1=$(now)
mount_tree=$(seconds "$t0" "$t1")
t0=$(now); cp -r "$tree" "$work/share/tree-local"; t1=$(now)
local_tree=$(seconds "$t0" "$t1")
diff -r "$tree" "$work/share/tree" >/dev/null || { echo "mount_bench: the tree differs" >&2; exit 1; }

printf '%-34s %10s %10s %8s\n' "" "mount" "peer" "ratio"
printf '%-34s %8s/s %8s/s %8s\n' "write MB (dd vs tarn put)" "$(mbps "$size_mb" "$mount_write")" \
  "$(mbps "$size_mb" "$tarn_write")" "$(ratio "$mount_write" "$tarn_write")"
printf '%-34s %8s/s %8s/s %8s\n' "read MB (dd vs tarn get)" "$(mbps "$size_mb" "$mount_read")" \
  "$(mbps "$size_mb" "$tarn_read")" "$(ratio "$mount_read" "$tarn_read")"
printf '%-34s %9ss %9ss %8s\n' "tree copy (cp -r vs local disk)" "$mount_tree" "$local_tree" \
  "$(ratio "$mount_tree" "$local_tree")"
