# The case bookkeeping shared by the Wine bench (tests/wine/run.sh) and the
# Windows stage (tests/winstage/run.sh), sourced in their second phase. The
# runner sets work and defines keep_failure DIR, which copies there what a
# failed case leaves for a look afterwards (the work directory stays after a
# failure).
passed=0
failed=0
problems=()
check() {  # check DESCRIPTION COMMAND... : notes DESCRIPTION when COMMAND fails
  "${@:2}" || problems+=("$1")
}
case_start=$SECONDS
finish() {  # finish CASE-NAME
  local took=$((SECONDS - case_start))
  case_start=$SECONDS
  if [ ${#problems[@]} -eq 0 ]; then
    echo "PASS  $1 (${took}s)"
    passed=$((passed + 1))
  else
    echo "FAIL  $1 (${took}s)"
    printf '        - %s\n' "${problems[@]}"
    failed=$((failed + 1))
    mkdir -p "$work/failed/$failed"
    echo "$1" >"$work/failed/$failed/case"
    keep_failure "$work/failed/$failed"
  fi
  problems=()
}
summary() {  # summary RUNNER-NAME: the counts; fails unless every case ran and passed
  echo "$1: $passed passed, $failed failed"
  [ "$failed" = 0 ] && [ "$passed" -gt 0 ]
}
