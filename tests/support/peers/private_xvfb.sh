# Sourced by the window tests and benchmarks: start_private_xvfb <folder>
# starts Xvfb on a display it picks, without TCP (nothing reaches the
# network), exports DISPLAY, and stops the server when the shell exits.
# Returns non-zero (with the server's log) when it did not start.
start_private_xvfb() {
  local dir=$1 display=""
  mkfifo "$dir/displayfd"
  Xvfb -displayfd 4 -screen 0 2600x2200x24 -nolisten tcp 4>"$dir/displayfd" 2>"$dir/xvfb.log" &
  QZ_XVFB_PID=$!
  trap 'kill "$QZ_XVFB_PID" 2>/dev/null; wait "$QZ_XVFB_PID" 2>/dev/null || true' EXIT
  read -r -t 60 display < "$dir/displayfd" || true
  if [ -z "$display" ]; then
    echo "Xvfb did not start:"; cat "$dir/xvfb.log"; return 1
  fi
  export DISPLAY=:$display
}
