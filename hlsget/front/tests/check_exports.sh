#!/usr/bin/env bash
# The hlsget library exports only its registration function, and keeps its channel names, keys
# and messages out of its bytes as plain text.
set -euo pipefail
lib="$1"
exported=$(nm -D --defined-only "$lib" | awk '$2 ~ /[TDBRVW]/ {print $3}' | grep -v -E '^(_init|_fini|_edata|_end|__bss_start)$' || true)
if [ "$exported" != "HlsgetPluginRegisterWithRegistrar" ]; then
  echo "unexpected exports:" >&2
  echo "$exported" >&2
  exit 1
fi
for text in "hlsget/downloader" "hlsget-background" "INVALID_CALLBACK" \
    "No callback is registered" "downloadEvent" "didInitDispatcherChannel" "getPlatformVersion"; do
  if grep -q -a -F "$text" "$lib"; then
    echo "plain text in library: $text" >&2
    exit 1
  fi
done
echo "ok"
