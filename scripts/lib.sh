# Shell functions shared by the scripts (sourced, not run).

# lock_build_dir DIR: takes the lock of the build folder DIR for the rest of
# the calling shell, so that two commands of one checkout (the run and test
# commands started together) never build in one folder at once: the second
# waits, with a message, until the first has built. The lock is released
# when the shell ends; run commands that may outlive it with
# `{BC_BUILD_LOCK_FD}>&-` so that they do not hold it.
lock_build_dir() {
  mkdir -p "$1"
  exec {BC_BUILD_LOCK_FD}>>"$1/.build-lock"
  if ! flock -n "$BC_BUILD_LOCK_FD"; then
    echo "build: another command of this checkout is building in $1; waiting for it to finish"
    flock "$BC_BUILD_LOCK_FD"
    echo "build: $1 is free, building"
  fi
}
