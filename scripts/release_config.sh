# Sourced by scripts/demo and scripts/test: the release tree's one configuration, so that what one
# of them built serves the other (CI runs both, in a row, on one tree).
# CI=true (CI sets it): warnings are errors and the release tree has no debug information.
# SARN_JOBS: parallel build and test jobs (default: every core).
jobs=${SARN_JOBS:-$(nproc)}
# The compiler cache (used when installed) keys on paths relative to the clone, so every clone and
# worktree on this machine shares it; it holds the release, fuzz and sanitizer trees at once.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}
werror=OFF
release_flags="-O2 -g -DNDEBUG"
if [ "${CI:-}" = true ]; then
  werror=ON
  # Full debug information doubles the compile time of the heavier sources.
  release_flags="-O2 -DNDEBUG"
fi
# The demo and the tests configure the same tree in a row: the second finds it configured with the
# same arguments and presets, and not since, and leaves it (a build re-runs CMake when a list changed).
configure_release() {
  local args=(--preset release -DSARN_WERROR="$werror" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$release_flags"
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="$release_flags")
  local stamp=build/release/configured-with want
  want="$(printf '%s\n' "${args[@]}"; cat CMakePresets.json)"
  if [ -f build/release/build.ninja ] && [ -f "$stamp" ] && [ ! build/release/CMakeCache.txt -nt "$stamp" ] &&
    [ "$(cat "$stamp")" = "$want" ]; then
    return
  fi
  rm -f "$stamp"
  cmake "${args[@]}" >/dev/null
  printf '%s' "$want" >"$stamp"
}
