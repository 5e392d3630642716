# Wine and Xvfb as the scripts, the tests and the build run them. Source this file for its
# functions, or run it with a function's name and that function's arguments (CMake does):
#   bash scripts/wine-xvfb.sh velmora_xvfb_run PROGRAM [ARGUMENTS...]
#
#   velmora_wine_env PREFIX            the environment every Wine program here runs with
#   velmora_with_wine PREFIX CMD...    CMD with that environment
#   velmora_wine_start LOG             (re)start a persistent wineserver for $WINEPREFIX, make the
#                                      prefix on first use and warm it up; Wine's output goes to LOG
#   velmora_wine_stop                  stop that wineserver and everything running in the prefix
#   velmora_xvfb_run CMD...            CMD in an X display of its own

velmora_wine_env() {
  export WINEPREFIX=$1 WINEARCH=win64 WINEDEBUG=-all
  # No Mono or Gecko install prompts: nothing here uses .NET or the HTML engine.
  export WINEDLLOVERRIDES="mscoree,mshtml="
}

velmora_with_wine() {
  velmora_wine_env "$1"
  shift
  "$@"
}

velmora_wine_stop() {
  wineserver -k </dev/null >/dev/null 2>&1 || true
  wineserver -w </dev/null >/dev/null 2>&1 || true
}

# Wine's output goes to the log: the server and the services it starts keep their output open,
# and a test runner reading that output would wait for them until its timeout. The first Wine
# program of a prefix starts those services; the warm-up takes that cost here, and the
# persistent server makes each later start about ten times cheaper.
velmora_wine_start() {
  local log=$1
  mkdir -p "$WINEPREFIX"
  velmora_wine_stop
  _velmora_wine_logged "$log" wineserver -p &&
    { [ -f "$WINEPREFIX/system.reg" ] || _velmora_wine_logged "$log" wineboot --init; } &&
    _velmora_wine_logged "$log" wine cmd /c exit
}

_velmora_wine_logged() {
  local log=$1
  shift
  "$@" </dev/null >>"$log" 2>&1 || {
    echo "wine: '$*' failed; see $log" >&2
    return 1
  }
}

velmora_xvfb_run() {
  xvfb-run -a -s "-screen 0 1280x1024x24" "$@"
}

# Run rather than sourced: the first argument names the function.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  "$@"
fi
