# A visitor for the scripted detector: nobody, then a person who faces the camera, raises
# a hand (the front-end takes a photo), lowers it, raises it again (confirms), waits, turns
# away and leaves; then it starts over.
here=$(dirname "$0")
exec python3 "$here/../../detector/scripted_detector.py" --loop \
  --timeline "nobody:3,facing:3,left_up:1.5,facing:1.5,left_up:1.5,facing:4,away:2,nobody:2"
