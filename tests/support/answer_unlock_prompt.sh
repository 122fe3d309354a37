#!/bin/sh
# Answers the keyring's unlock prompt on the session's display, as a user
# would: "unlock" types the test keyring's password and presses Enter,
# "dismiss" presses Escape. Waits up to 30 seconds for the prompt's window;
# fails when none shows.
set -eu
deadline=$(( $(date +%s) + 30 ))
win=""
while :; do
  win=$(xdotool search --onlyvisible --class gcr-prompter 2>/dev/null | head -n 1 || true)
  [ -n "$win" ] && break
  if [ "$(date +%s)" -ge "$deadline" ]; then
    echo "answer_unlock_prompt.sh: no unlock prompt showed" >&2
    exit 1
  fi
  sleep 0.1
done
xdotool windowfocus --sync "$win"
case "$1" in
  unlock)
    xdotool type --delay 20 "pellcove-test"
    xdotool key Return ;;
  dismiss)
    xdotool key Escape ;;
  *)
    echo "usage: answer_unlock_prompt.sh unlock|dismiss" >&2
    exit 2 ;;
esac
# Gone once answered: the next prompt is a window of its own.
while xdotool search --onlyvisible --class gcr-prompter >/dev/null 2>&1; do
  if [ "$(date +%s)" -ge "$deadline" ]; then
    echo "answer_unlock_prompt.sh: the prompt stayed" >&2
    exit 1
  fi
  sleep 0.1
done
