#!/usr/bin/env bash
# Sets up what is missing, builds, and runs the kiosk on its demo configuration with the
# stand-in web service, until Ctrl-C. --mediapipe runs the real MediaPipe detector instead
# of the scripted visitor.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
variant=demo
if [ "${1:-}" = "--mediapipe" ]; then variant=demo-mediapipe; fi

bash scripts/deps.sh
if [ "$variant" = demo-mediapipe ]; then bash scripts/venv.sh; fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build build -j2 --target halvo halvo-frontend halvo-ctl

run="$root/out/$variant"
mkdir -p "$run/webservice"
cp "config/$variant/halvo.toml" "config/$variant/quorvin.toml" "$run/"
if [ "$variant" = demo ] && [ ! -f "$run/demo.mp4" ]; then
  ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -t 10 \
    -c:v libx264 -preset veryfast -pix_fmt yuv420p "$run/demo.mp4"
fi
if [ "$variant" = demo-mediapipe ] && [ ! -f "$run/person.jpg" ]; then
  ffmpeg -nostdin -v error -y -i detector/testdata/standing_person.jpg \
    -vf "scale=800:800,pad=1920:1080:560:279" "$run/person.jpg"
fi

pids=()
cleanup() {
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do kill -TERM -- "-$pid" 2>/dev/null || true; done
  sleep 0.5
  for pid in "${pids[@]}"; do kill -KILL -- "-$pid" 2>/dev/null || true; done
}
trap cleanup EXIT INT TERM

setsid python3 tools/webservice/webservice.py --port 8000 --log "$run/webservice/requests.jsonl" \
  --photos "$run/webservice/photos" > /dev/null &
pids+=($!)
(cd "$run" && exec setsid env SPDLOG_LEVEL="${SPDLOG_LEVEL:-info}" "$root/build/halvo/halvo") &
pids+=($!)

cat <<TXT

halvo is running on its demo configuration ($run).
  live view (what it sees):      http://127.0.0.1:8090/
  photos uploaded by the kiosk:  http://127.0.0.1:8000/
  requests received:             $run/webservice/requests.jsonl
  photos saved by the kiosk:     $root/build/halvo/uploads/
Press Ctrl-C to stop.

TXT
wait "${pids[1]}" || true
