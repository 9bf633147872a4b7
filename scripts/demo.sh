#!/usr/bin/env bash
# Sets up what is missing, builds (preset "default"), and runs the kiosk on its demo
# configuration with the stand-in web service and a NATS server, until Ctrl-C.
#   scripts/demo.sh              the scripted visitor
#   scripts/demo.sh --mediapipe  the real MediaPipe detector on a photograph
#   scripts/demo.sh --smoke      the same demo in a private network namespace (when root),
#                                until the web service has a photo and the live view and
#                                halvo-ctl answer: status 0, or 1 with the logs' tails
#                                (at most SMOKE_SECONDS, default 120)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
mode=${1:-}
variant=demo
if [ "$mode" = --mediapipe ]; then variant=demo-mediapipe; fi

# Set-up and build; skipped by the smoke run's second half (--smoke-run), which runs inside
# the namespace that its first half made.
if [ "$mode" != --smoke-run ]; then
  bash scripts/deps.sh
  if [ "$variant" = demo-mediapipe ]; then bash scripts/venv.sh; fi
  cmake --preset default > /dev/null
  cmake --build --preset kiosk
fi
if [ "$mode" = --smoke ]; then
  if [ "$(id -u)" -eq 0 ] && unshare --net true 2> /dev/null; then
    exec unshare --net sh -c 'ip link set lo up && exec bash scripts/demo.sh --smoke-run'
  fi
  echo "demo.sh: no private network namespace here (root is needed); the smoke run uses the machine's ports" >&2
  exec bash scripts/demo.sh --smoke-run
fi

run="$root/out/$variant"
if [ "$mode" = --smoke-run ]; then
  run="$root/out/demo-smoke"
  rm -rf "$run"
fi
mkdir -p "$run/webservice"
cp "config/$variant/halvo.toml" "config/$variant/quorvin.toml" "$run/"
if [ "$variant" = demo ] && [ ! -f "$run/demo.mp4" ]; then
  if [ -f out/demo/demo.mp4 ]; then
    cp out/demo/demo.mp4 "$run/"
  else
    ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -t 10 \
      -c:v libx264 -preset veryfast -pix_fmt yuv420p "$run/demo.mp4"
  fi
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

setsid nats-server -a 127.0.0.1 -p 4222 > "$run/nats-server.log" 2>&1 &
pids+=($!)
setsid python3 tools/webservice/webservice.py --port 8000 --log "$run/webservice/requests.jsonl" \
  --photos "$run/webservice/photos" > /dev/null &
pids+=($!)

if [ "$mode" = --smoke-run ]; then
  (cd "$run" && exec setsid env SPDLOG_LEVEL=info "$root/build/halvo/halvo" > "$run/halvo.log" 2>&1) &
  pids+=($!)
  halvo_pid=$!
  ctl="$root/build/tools/ctl/halvo-ctl"
  deadline=$(( $(date +%s) + ${SMOKE_SECONDS:-120} ))
  photo=no view=no ctl_ok=no
  while [ "$(date +%s)" -lt "$deadline" ] && kill -0 "$halvo_pid" 2> /dev/null; do
    if [ $photo = no ] && grep -q '"path": "/api/upload/"' "$run/webservice/requests.jsonl" 2> /dev/null &&
       compgen -G "$run/webservice/photos/*" > /dev/null; then
      photo=yes; echo "demo smoke: the web service has a photo"
    fi
    if [ $view = no ] && curl -fsS -m 2 -o /dev/null http://127.0.0.1:8090/ 2> /dev/null; then
      view=yes; echo "demo smoke: the live view answers"
    fi
    if [ $ctl_ok = no ] && "$ctl" --timeout 1 status > "$run/ctl-status.txt" 2>&1; then
      ctl_ok=yes; echo "demo smoke: halvo-ctl status answers"; cat "$run/ctl-status.txt"
    fi
    if [ $photo = yes ] && [ $view = yes ] && [ $ctl_ok = yes ]; then exit 0; fi
    sleep 1
  done
  echo "demo smoke run failed: photo $photo, live view $view, halvo-ctl $ctl_ok" >&2
  for f in "$run/halvo.log" "$run/nats-server.log" "$run/ctl-status.txt"; do
    [ -f "$f" ] && { echo "== tail of $f" >&2; tail -n 40 "$f" >&2; }
  done
  exit 1
fi

(cd "$run" && exec setsid env SPDLOG_LEVEL="${SPDLOG_LEVEL:-info}" "$root/build/halvo/halvo") &
pids+=($!)

cat <<TXT

halvo is running on its demo configuration ($run).
  live view (what it sees):      http://127.0.0.1:8090/
  photos uploaded by the kiosk:  http://127.0.0.1:8000/
  requests received:             $run/webservice/requests.jsonl
  photos saved by the kiosk:     $run/uploads/
  the fleet's view of it:        build/tools/ctl/halvo-ctl status
                                 build/tools/ctl/halvo-ctl config
Press Ctrl-C to stop.

TXT
wait "${pids[2]}" || true
