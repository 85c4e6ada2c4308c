# Sourced by the build scripts: the compiler cache, when the machine has one.
# It helps a machine that built before (the unchanged part of a rebuild is
# looked up, not compiled); a fresh machine builds cold, so it is not
# installed for the build's sake.
if command -v ccache >/dev/null 2>&1 && [ "${CORVANE_NO_CCACHE:-0}" != "1" ]; then
  export CMAKE_C_COMPILER_LAUNCHER="${CMAKE_C_COMPILER_LAUNCHER:-ccache}"
  export CMAKE_CXX_COMPILER_LAUNCHER="${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}"
  # Paths are hashed relative to the checkout, so clones and work trees at
  # other places share the cached objects.
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"
  export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
fi

# lld links the many test programs of a checking build in a third of the
# time of the default linker. Each link runs on one thread: the build runs
# many links at once, and lld's own threads only add a quarter to the CPU
# time of each.
linker_flags=()
if command -v ld.lld >/dev/null 2>&1; then
  linker_flags=("-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -Wl,--threads=1"
                "-DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld -Wl,--threads=1")
fi

# configure_check_build DIR: the checking build of scripts/test.sh: clang
# with AddressSanitizer, UndefinedBehaviorSanitizer and libFuzzer's
# instrumentation, so that one build serves the tests, the seed replays and
# the timed fuzzing. Line tables are enough for the sanitizers' reports; the
# tests' own sources are compiled without optimisation. The benchmarks are
# built too (the default configuration), so that CTest runs each once at a
# tiny size (the bench_smoke_* entries).
configure_check_build() {
  CC=clang CXX=clang++ cmake -S "$(dirname "${BASH_SOURCE[0]}")/.." -B "$1" -G Ninja \
    -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_FLAGS_DEBUG="-gline-tables-only -O1" -DCMAKE_CXX_FLAGS_DEBUG="-gline-tables-only -O1" \
    -DCORVANE_TEST_COMPILE_OPTIONS="-O0" \
    -DCORVANE_FUZZ=ON -DCORVANE_WERROR=ON -DCORVANE_BENCH=ON "${linker_flags[@]}" >/dev/null
}
