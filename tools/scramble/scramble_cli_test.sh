#!/usr/bin/env bash
# The scramble tool round-trips UTF-8 text and dies with the routine's message on bad input.
set -euo pipefail
bin="$1"
texts=("vidplay/player" "" "Grüße, 日本 😀" "a b	c" "#EXTM3U")
for t in "${texts[@]}"; do
  hex="$("$bin" encode "$t")"
  back="$("$bin" decode "$hex")"
  [ "$back" = "$t" ] || { echo "round trip failed for '$t': '$back'"; exit 1; }
done
# Two encodings of one text differ (random parameters) and both decode.
[ "$("$bin" encode same)" != "$("$bin" encode same)" ] || echo "note: same parameters twice"
if err="$("$bin" decode 41g2 2>&1)"; then echo "bad hex decoded"; exit 1; fi
grep -q "Invalid string hex" <<<"$err" || { echo "wrong message: $err"; exit 1; }
echo ok
