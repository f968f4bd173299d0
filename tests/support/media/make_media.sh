#!/usr/bin/env bash
# make_media.sh OUTDIR: makes the short test clips that tests and benchmarks share, once.
#
# OUTDIR after a run (each clip is 5 s of a 640x360 test pattern at 30 fps, H.264, with a
# 440 Hz AAC tone; key frames every second):
#   hls_ts_aes/  index.m3u8 (VOD, #EXT-X-ENDLIST), seg0.ts.. AES-128 encrypted 1 s MPEG-TS
#                segments, enc.key (16 bytes, named by a relative URI in the playlist)
#   hls_fmp4/    index.m3u8 (VOD), init.mp4 named by #EXT-X-MAP, seg0.m4s.. fMP4 segments
#   hls_master/  master.m3u8 with two variants (640x360 and 320x180), each with its own media
#                playlist v0/index.m3u8 and v1/index.m3u8 and TS segments beside it
#   live/        index.m3u8: a media playlist of TS segments without #EXT-X-ENDLIST
#   clip.mp4     progressive MP4 (moov first)
#   clip.mkv     Matroska
#   corrupt.mp4  clip.mp4 with 3000 bytes of its header overwritten (the demuxer finds it corrupt)
#   vc2.mkv      1 s of VC-2 video in Matroska, a codec without a GStreamer decoder
# Prints one JSON line with the absolute paths. Reuses OUTDIR when it is complete; safe to run
# from parallel tests (flock on OUTDIR/.lock; built in a temporary folder, then renamed).
set -euo pipefail
OUT="${1:?usage: make_media.sh OUTDIR}"
mkdir -p "$OUT"
OUT="$(cd "$OUT" && pwd)"
STAMP="$OUT/.complete-v2"

print_paths() {
  printf '{"dir":"%s","hls_ts_aes":"%s","hls_ts_aes_key":"%s","hls_fmp4":"%s","hls_master":"%s","live":"%s","clip_mp4":"%s","clip_mkv":"%s"}\n' \
    "$OUT" "$OUT/hls_ts_aes/index.m3u8" "$OUT/hls_ts_aes/enc.key" "$OUT/hls_fmp4/index.m3u8" \
    "$OUT/hls_master/master.m3u8" "$OUT/live/index.m3u8" "$OUT/clip.mp4" "$OUT/clip.mkv"
}

if [ -f "$STAMP" ]; then print_paths; exit 0; fi

exec 9>"$OUT/.lock"
flock 9
if [ -f "$STAMP" ]; then print_paths; exit 0; fi

TMP="$(mktemp -d "$OUT/.build.XXXXXX")"
trap 'rm -rf "$TMP"' EXIT
FF=(ffmpeg -hide_banner -loglevel error -nostdin -y)
SRC=(-f lavfi -i "testsrc2=size=640x360:rate=30:duration=5" -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=5")
ENC=(-c:v libx264 -preset ultrafast -profile:v main -pix_fmt yuv420p -g 30 -keyint_min 30 -sc_threshold 0
     -c:a aac -b:a 96k -ac 2 -shortest)

# AES-128 TS
mkdir -p "$TMP/hls_ts_aes"
head -c 16 /dev/urandom > "$TMP/hls_ts_aes/enc.key"
IV="$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')"
printf 'enc.key\n%s\n%s\n' "$TMP/hls_ts_aes/enc.key" "$IV" > "$TMP/keyinfo"
"${FF[@]}" "${SRC[@]}" "${ENC[@]}" -f hls -hls_time 1 -hls_list_size 0 -hls_playlist_type vod \
  -hls_key_info_file "$TMP/keyinfo" -hls_segment_filename "$TMP/hls_ts_aes/seg%d.ts" \
  "$TMP/hls_ts_aes/index.m3u8"
rm -f "$TMP/keyinfo"

# fMP4 with an init section
mkdir -p "$TMP/hls_fmp4"
"${FF[@]}" "${SRC[@]}" "${ENC[@]}" -f hls -hls_time 1 -hls_list_size 0 -hls_playlist_type vod \
  -hls_segment_type fmp4 -hls_fmp4_init_filename init.mp4 \
  -hls_segment_filename "$TMP/hls_fmp4/seg%d.m4s" "$TMP/hls_fmp4/index.m3u8"

# Master playlist with two variants
mkdir -p "$TMP/hls_master"
"${FF[@]}" "${SRC[@]}" \
  -filter_complex "[0:v]split=2[a][b];[b]scale=320:180[b2]" -map "[a]" -map "[b2]" -map 1:a -map 1:a \
  -c:v libx264 -preset ultrafast -profile:v main -pix_fmt yuv420p -g 30 -keyint_min 30 -sc_threshold 0 \
  -b:v:0 800k -b:v:1 300k -c:a aac -b:a 96k -ac 2 -shortest \
  -f hls -hls_time 1 -hls_list_size 0 -hls_playlist_type vod \
  -var_stream_map "v:0,a:0 v:1,a:1" -master_pl_name master.m3u8 \
  -hls_segment_filename "$TMP/hls_master/v%v/seg%d.ts" "$TMP/hls_master/v%v/index.m3u8"

# Live: a media playlist that has not ended
mkdir -p "$TMP/live"
"${FF[@]}" "${SRC[@]}" "${ENC[@]}" -f hls -hls_time 1 -hls_list_size 0 \
  -hls_segment_filename "$TMP/live/seg%d.ts" "$TMP/live/index.m3u8"
sed -i '/^#EXT-X-ENDLIST/d; /^#EXT-X-PLAYLIST-TYPE/d' "$TMP/live/index.m3u8"

"${FF[@]}" "${SRC[@]}" "${ENC[@]}" -movflags +faststart "$TMP/clip.mp4"
"${FF[@]}" "${SRC[@]}" "${ENC[@]}" "$TMP/clip.mkv"
cp "$TMP/clip.mp4" "$TMP/corrupt.mp4"
head -c 3000 /dev/zero | tr '\0' '\377' | dd of="$TMP/corrupt.mp4" bs=1 seek=1000 conv=notrunc status=none
"${FF[@]}" -f lavfi -i "testsrc2=size=64x64:rate=10:duration=1" -c:v vc2 -strict -1 "$TMP/vc2.mkv"

# Move into place: each entry is renamed whole, then the stamp says the set is complete.
for e in hls_ts_aes hls_fmp4 hls_master live clip.mp4 clip.mkv corrupt.mp4 vc2.mkv; do
  rm -rf "${OUT:?}/$e"
  mv "$TMP/$e" "$OUT/$e"
done
touch "$STAMP"
print_paths
