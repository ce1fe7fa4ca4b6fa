#!/usr/bin/env bash
# Sets up, builds and runs every test.
#   scripts/test.sh               the normal build (tests and benchmarks) and all tests
#   scripts/test.sh --sanitize    the whole suite under AddressSanitizer + UndefinedBehaviorSanitizer
#   scripts/test.sh --tsan        the concurrency tests under ThreadSanitizer
# With TESSARUNE_WERROR=ON in the environment (as CI runs it) every warning fails the build.
set -euo pipefail

cd "$(dirname "$0")/.."
bash scripts/setup.sh

mode="${1:-normal}"
jobs="$(nproc)"
werror="-DTESSARUNE_WERROR=${TESSARUNE_WERROR:-OFF}"
case "$mode" in
  normal)
    dir=build
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$werror" >/dev/null
    ;;
  --sanitize)
    dir=build-asan
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="-O1 -g1" \
      -DTESSARUNE_SANITIZE=ON -DTESSARUNE_BENCH=OFF -DTESSARUNE_APP=OFF "$werror" >/dev/null
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
    ;;
  --tsan)
    dir=build-tsan
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="-O1 -g1" \
      -DTESSARUNE_TSAN=ON -DTESSARUNE_BENCH=OFF -DTESSARUNE_APP=OFF "$werror" >/dev/null
    export TSAN_OPTIONS="halt_on_error=1"
    ;;
  *) echo "usage: scripts/test.sh [--sanitize|--tsan]" >&2; exit 2 ;;
esac

if [ "$mode" = "--tsan" ]; then
  # The target "concurrency_tests" gathers every executable labelled "concurrency".
  cmake --build "$dir" -j "$jobs" --target concurrency_tests
else
  cmake --build "$dir" -j "$jobs"
fi
if [ "$mode" = "normal" ]; then
  # Every header compiles on its own (once is enough: the sanitizer builds add no headers).
  cmake --build "$dir" -j "$jobs" --target check_headers
fi
# Under a sanitizer only a subset of the scenario runs (tests/scenarios), chosen by suite: the
# suites ScenarioSmoke (perfect tracking, constant drift, the strong daytime gradient),
# ScenarioFault (failed calibration, guide output failure, the shifted frame stall) and
# ScenarioReplay. The normal build also runs the suite Scenario, which holds all other runs.
scenarios_skipped='^Scenario\.'
# ThreadSanitizer slows the pixel work of a whole simulated night about tenfold: it runs only the
# suite ScenarioFault, whose threads do something unusual.
scenarios_skipped_tsan='^(Scenario|ScenarioSmoke|ScenarioReplay)\.'
if [ "$mode" = "--tsan" ]; then
  # Only the suites that exercise threads and actors.
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure -L concurrency -E "$scenarios_skipped_tsan"
elif [ "$mode" = "--sanitize" ]; then
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure -E "$scenarios_skipped"
else
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure
fi
