#!/usr/bin/env bash
# run_script.sh VIDHOST SCRIPT: plays SCRIPT in the host and passes when the host exits with 0.
#
# Before playing, @TOTAL_DISK_MIB@ in the script is replaced by the size of the file system
# holding "/" in whole mebibytes (blocks x fundamental block size >> 20, from statfs), written
# as a double. The screen is pointed at an empty backlight folder, so no real backlight changes.
set -euo pipefail
vidhost="$1"
if [ ! -x "$vidhost" ]; then echo "$vidhost is not built" >&2; exit 1; fi
script="$2"

work="$(mktemp -d "${TMPDIR:-/tmp}/vn-script-XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir "$work/backlight"
export VN_BACKLIGHT_DIR="$work/backlight"

read -r blocks block_size < <(stat -f -c '%b %S' /)
total_mib=$(( (blocks * block_size) >> 20 ))
sed -e "s/@TOTAL_DISK_MIB@/${total_mib}.0/g" "$script" > "$work/script.jsonl"

status=0
"$vidhost" run "$work/script.jsonl" > "$work/out.jsonl" 2> "$work/err.txt" || status=$?
if [ "$status" -ne 0 ]; then
  echo "vidhost exited with $status playing $script" >&2
  echo "--- output" >&2
  cat "$work/out.jsonl" >&2
  echo "--- diagnostics" >&2
  cat "$work/err.txt" >&2
  exit 1
fi
cat "$work/out.jsonl"
