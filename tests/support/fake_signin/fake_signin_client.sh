#!/bin/sh
# A stand-in for the product's sign-in client ("auth login --json --force"), for end-to-end tests
# of the sign-in screen. It plays the file named by FAKE_SIGNIN_SCRIPT, one command a line:
#   out <text>        the text and a line feed on standard output (an event line, or anything)
#   err <text>        the same on standard error
#   wait-file <path>  waits (at most 30 s) until the file exists
#   hold              keeps running, output open, until it is terminated
# FAKE_SIGNIN_ARGS, when set, names a file that receives the arguments, one a line, and
# FAKE_SIGNIN_PID one that receives the process id (the same process runs "hold").
[ -n "$FAKE_SIGNIN_ARGS" ] && printf '%s\n' "$@" > "$FAKE_SIGNIN_ARGS"
[ -n "$FAKE_SIGNIN_PID" ] && echo $$ > "$FAKE_SIGNIN_PID"
[ -n "$FAKE_SIGNIN_SCRIPT" ] || exit 0
while IFS= read -r line; do
  case "$line" in
    "out "*) printf '%s\n' "${line#out }" ;;
    "err "*) printf '%s\n' "${line#err }" >&2 ;;
    "wait-file "*)
      n=0
      while [ ! -e "${line#wait-file }" ] && [ $n -lt 300 ]; do sleep 0.1; n=$((n + 1)); done ;;
    hold) exec sleep 600 ;;
  esac
done < "$FAKE_SIGNIN_SCRIPT"
