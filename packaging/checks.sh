# The checks of the package tests, sourced by them from the top of the
# repository after they define say and set passed=0.

# check DESCRIPTION COMMAND...: passes when COMMAND succeeds, else ends the run.
check() {
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
    say "ok: $what"
  else
    say "FAILED: $what"
    exit 1
  fi
}

fail() {
  say "FAILED: $*"
  exit 1
}
