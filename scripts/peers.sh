# Sourced by scripts/test.sh: starts and stops the real peers that labelled tests need.
# Each peer records what it started so that peers_stop can end it by PID.

peers_started=()

peers_start() {   # build directory
  :
}

peers_stop() {
  local p
  for p in "${peers_started[@]}"; do
    "$p" || true
  done
  peers_started=()
}
