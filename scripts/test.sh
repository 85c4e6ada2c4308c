#!/usr/bin/env bash
# Builds the project once with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer, instrumented for libFuzzer, and runs every
# test; the fuzz harnesses of that same build replay their seed corpora as
# tests. Then the threaded tests under ThreadSanitizer (a build of only what
# they link) and a round of timed fuzzing within a fixed budget, from the
# harnesses already built. This is the command CI runs; each phase prints
# how long it took.
#   CORVANE_SKIP_TSAN=1, CORVANE_SKIP_FUZZ=1   leave out those phases
#   CORVANE_FUZZ_BUDGET=CPU_SECONDS             the timed fuzzing's budget
#
#   scripts/test.sh --stress    the same build and tests with the CPUs
#     oversubscribed, to find tests that depend on how fast the machine is:
#     CORVANE_STRESS_COPIES (3) copies of the whole suite at once, each with
#     a temporary directory of its own, then each ThreadSanitizer run that
#     many times at once; no timed fuzzing. Every test that failed in any
#     copy is named at the end (the copies' logs stay in build/.../stress),
#     with each copy's wall time. CORVANE_STRESS_TESTS=REGEX runs only the
#     suite's tests that match (ctest -R). Each test's watchdog is the lone
#     run's 600 s times the copies, as each copy gets that share of the
#     CPUs: a test that hangs is still named. CORVANE_STRESS_ROUNDS=N (1)
#     runs all of that N times in a row, each round's logs kept apart
#     (build/.../stress-roundR), and names each round that failed. Not part
#     of CI.
set -euo pipefail
stress=0
for arg in "$@"; do
  case "$arg" in
    --stress) stress=1 ;;
    *) echo "usage: $0 [--stress]" >&2; exit 2 ;;
  esac
done
copies=1; rounds=1
if [ "$stress" = 1 ]; then
  copies="${CORVANE_STRESS_COPIES:-3}"
  case "$copies" in ''|*[!0-9]*|0) echo "CORVANE_STRESS_COPIES must be a number of at least 1" >&2; exit 2 ;; esac
  rounds="${CORVANE_STRESS_ROUNDS:-1}"
  case "$rounds" in ''|*[!0-9]*|0) echo "CORVANE_STRESS_ROUNDS must be a number of at least 1" >&2; exit 2 ;; esac
fi
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/bootstrap.sh
# The folders' include direction, and the manual destroys and unlocks left
# in the folders that move to owning types, before anything is built.
python3 scripts/check-layers.py
python3 scripts/check-ownership.py
# shellcheck source=build-env.sh
source scripts/build-env.sh

took() { echo "test.sh: $1 took $(( $(date +%s) - $2 )) s"; }

build="${CORVANE_TEST_BUILD_DIR:-$root/build/sanitize}"
jobs="$(nproc)"

# Stress rounds one after another: each round is this script once more with
# one round, so a round is exactly what a lone stress run is; its suite logs
# move aside before the next round starts over.
if [ "$rounds" -gt 1 ]; then
  round_results=(); rounds_failed=0
  for r in $(seq 1 "$rounds"); do
    echo "test.sh: stress round $r of $rounds"
    s=$(date +%s); rc=0
    CORVANE_STRESS_ROUNDS=1 bash "$root/scripts/test.sh" --stress || rc=$?
    rm -rf "$build/stress-round$r"
    if [ -d "$build/stress" ]; then mv "$build/stress" "$build/stress-round$r"; fi
    if [ "$rc" = 0 ]; then result="passed"; else result="failed (exit $rc)"; rounds_failed=$((rounds_failed + 1)); fi
    round_results+=("round $r: $result, $(( $(date +%s) - s )) s")
  done
  echo "test.sh: stress: $rounds rounds in a row, $rounds_failed failed"
  for line in "${round_results[@]}"; do echo "  $line"; done
  [ "$rounds_failed" -eq 0 ] || exit 1
  exit 0
fi
t0=$(date +%s)
configure_check_build "$build"
cmake --build "$build" -j "$jobs"
took "sanitizer build" "$t0"

# The ThreadSanitizer build: clang with the checking build's flags, only the
# targets its runs need.
tsan="${CORVANE_TSAN_BUILD_DIR:-$root/build/tsan}"
tsan_build() {
  CC=clang CXX=clang++ cmake -S "$root" -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_FLAGS_DEBUG="-gline-tables-only -O1" -DCMAKE_CXX_FLAGS_DEBUG="-gline-tables-only -O1" \
    -DCORVANE_TEST_COMPILE_OPTIONS="-O0" -DCORVANE_TSAN=ON -DCORVANE_BENCH=OFF "${linker_flags[@]}" >/dev/null
  cmake --build "$tsan" -j "$jobs" --target bp_bnp4_server_test \
    bp_index_cache_test bp_index_test bp_index_load_test bp_index_repair_test \
    bp_blocklet_extractor_test bp_cluster_cache_test bp_blob_tree_repair_test bp_work_queue_test \
    bp_blob_bplus_tree_test \
    bp_cluster_view_test bp_blocklet_filter_test bp_blocklet_quarantine_test bp_retrieve_queue_test \
    bp_blocklet_matcher_test bp_verify_work_items_test bp_verify_scrub_scheduler_test \
    bp_verify_clusters_test bp_blob_order_iterator_test bp_verify_references_test \
    bp_retrieve_stream_test bp_verify_operation_test bp_verify_component_test bp_liberate_test \
    bp_compact_test bp_verify_references_online_test \
    bp_trans_write_file_test bp_trans_replicate_blob_v2_test bp_trans_verify_test bp_trans_compact_test \
    bp_trans_liberate_test appliance_dm_test bp_service_test bp_store_parsed_test bp_bnp4_received_check_test \
    catalogue_test
}

# On a machine of eight CPUs or more the ThreadSanitizer build runs beside
# the tests, at a lower priority, in the time their waits leave free.
tsan_pid=""
if [ "${CORVANE_SKIP_TSAN:-0}" != "1" ] && [ "$jobs" -ge 8 ]; then
  t_tsan=$(date +%s)
  rm -f "$root/build/tsan-build.rc"
  (renice -n 10 -p "$BASHPID" >/dev/null; rc=0
   tsan_build && took "ThreadSanitizer build (beside the tests)" "$t_tsan" || rc=$?
   echo "$rc" > "$root/build/tsan-build.rc") > "$root/build/tsan-build.log" 2>&1 &
  tsan_pid=$!
  trap 'kill "$tsan_pid" 2>/dev/null || true' EXIT
fi

t0=$(date +%s)
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# Many tests wait on sockets, child processes and timers: a small machine
# runs two tests per CPU, a larger one three per two. The longest tests
# start first (their last measured seconds, in scripts/ctest-costs.txt).
ctest_jobs=$(( jobs < 4 ? 2 * jobs : jobs * 3 / 2 ))
mkdir -p "$build/Testing/Temporary"
cp scripts/ctest-costs.txt "$build/Testing/Temporary/CTestCostData.txt"
stress_failed=0; tsan_failed=0; tsan_pids=(); tsan_failures=()
if [ "$stress" = 0 ]; then
  ctest --test-dir "$build" --output-on-failure -j "$ctest_jobs" --timeout 600
else
  # The copies at once, each as many tests side by side as a lone run and
  # with its own temporary directory; each copy's failures are read from
  # its log. A copy has a share of the CPUs, so the watchdog of each test
  # grows by as much: it is there to end a hang, not to time the test.
  stress_dir="$build/stress"
  rm -rf "$stress_dir"; mkdir -p "$stress_dir"
  copy_pids=()
  only=()
  if [ -n "${CORVANE_STRESS_TESTS:-}" ]; then only=(-R "$CORVANE_STRESS_TESTS"); fi
  for c in $(seq 1 "$copies"); do
    mkdir -p "$stress_dir/tmp$c"
    ( s=$(date +%s)
      rc=0
      TMPDIR="$stress_dir/tmp$c" ctest --test-dir "$build" --output-on-failure -j "$ctest_jobs" \
        --timeout $(( 600 * copies )) "${only[@]}" >"$stress_dir/copy$c.log" 2>&1 || rc=$?
      echo "$rc $(( $(date +%s) - s ))" >"$stress_dir/copy$c.status" ) &
    copy_pids+=($!)
  done
  for pid in "${copy_pids[@]}"; do wait "$pid" || true; done
  for c in $(seq 1 "$copies"); do
    read -r rc secs <"$stress_dir/copy$c.status"
    failed=$(sed -n '/The following tests FAILED:/,$p' "$stress_dir/copy$c.log" | grep -E '^[[:space:]]+[0-9]+ - ' || true)
    count=$(printf '%s' "$failed" | grep -c . || true)
    summary=$(grep -E 'tests passed, [0-9]+ tests failed out of' "$stress_dir/copy$c.log" || echo "no summary (exit $rc)")
    echo "test.sh: stress copy $c: $secs s, $summary"
    if [ "$rc" != 0 ]; then
      stress_failed=$((stress_failed + 1))
      if [ "$count" = 0 ]; then echo "  (exit $rc with no failed test named: see $stress_dir/copy$c.log)"; fi
      printf '%s\n' "$failed" | sed '/^$/d; s/^[[:space:]]*/  failed: /'
    fi
  done
  rm -rf "$stress_dir"/tmp*
fi
took "tests" "$t0"
# The benchmarks are part of the build above; each ran once at a tiny size
# among the tests (the CTest entries bench_smoke_*, label bench_smoke).
echo "test.sh: benchmark smoke runs among the tests:" \
  "$(ctest --test-dir "$build" -N -L bench_smoke | sed -n 's/^Total Tests: //p') (bench_smoke_*)"

# Under ThreadSanitizer: the BNP4 store's helper threads (the one test
# binary that drives every pipeline mode and thread count, and the failures
# while the helpers work ahead) and the blocklet index's multi-thread tests.
if [ "${CORVANE_SKIP_TSAN:-0}" != "1" ]; then
  if [ -n "$tsan_pid" ]; then
    wait "$tsan_pid" 2>/dev/null || true
    # The status from its file: the shell may have forgotten the child's.
    [ "$(cat "$root/build/tsan-build.rc" 2>/dev/null)" = 0 ] || { cat "$root/build/tsan-build.log"; exit 1; }
    trap - EXIT
    tail -n 1 "$root/build/tsan-build.log"
  else
    t0=$(date +%s)
    tsan_build
    took "ThreadSanitizer build" "$t0"
  fi
  t0=$(date +%s)
  # The runs are independent programs: as many at once as there are CPUs,
  # each into a log of its own that is shown when it fails. Under --stress
  # each run starts as many times as there are copies, at once.
  tsan_logs="$tsan/runs"
  rm -rf "$tsan_logs"; mkdir -p "$tsan_logs"
  tsan_pids=(); tsan_names=()
  tsan_run() {
    local c
    for c in $(seq 1 "$copies"); do
      while [ "$(jobs -rp | wc -l)" -ge "$(( jobs * copies ))" ]; do sleep 0.2; done
      local log="$tsan_logs/${#tsan_pids[@]}.log"
      # Its exit status goes to a file beside its log: the shell may forget
      # the status of a child whose pid a later process reused.
      ( rc=0; TSAN_OPTIONS="halt_on_error=1" "$@" >"$log" 2>&1 || rc=$?; echo "$rc" >"$log.rc" ) &
      tsan_pids+=($!)
      if [ "$copies" -gt 1 ]; then tsan_names+=("(copy $c) $*"); else tsan_names+=("$*"); fi
    done
  }
  tsan_run "$tsan/appliance/bp_bnp4_server_test" \
    --gtest_filter='*EveryPipelineModeAndThreadCount*:*HelperThreadsWorkAhead*:*ReceivedChecksOnWorkers*:*ALyingBlockletInABatch*:*ACancelAfter*'
  # The received-blocklet checkers of many sessions on the one pool of
  # check workers; stores of the same new data on several threads, each
  # reading its evicted fill cluster back outside the cycle lock.
  tsan_run "$tsan/blockpool/protocol/bp_bnp4_received_check_test"
  tsan_run "$tsan/blockpool/store/blob/bp_store_parsed_test" --gtest_filter='*Concurrent*'
  # The MI catalogue's fold on its worker thread beside the changes that
  # rotate the log, and a close that stops a fold under way.
  tsan_run "$tsan/appliance/catalogue_test" --gtest_filter='CataloguePower.ACut*:CatalogueWorker.*'
  # The blocklet index's cycle locks: eight lockers during a roll-over,
  # eight adders while cycles split, stale entries of a cycle locked
  # elsewhere, the load threads, repairs on several threads.
  tsan_run "$tsan/blockpool/store/index/bp_index_cache_test"
  tsan_run "$tsan/blockpool/store/index/bp_index_test" \
    --gtest_filter='*EightAdders*:*StaleEntry*'
  tsan_run "$tsan/blockpool/store/index/bp_index_load_test"
  tsan_run "$tsan/blockpool/store/index/bp_index_repair_test"
  # The blocklet matcher gives its cluster back before it waits for a cycle
  # that another thread holds.
  tsan_run "$tsan/blockpool/store/index/bp_blocklet_matcher_test" \
    --gtest_filter='*BusyCycle*'
  # The blocklet extractor's workers over one cluster: damage found by
  # several at once, thread counts changed with jobs in flight.
  tsan_run "$tsan/blockpool/store/cluster/bp_blocklet_extractor_test"
  # The cluster cache: threads checking clusters out and in against a
  # model, a header cache of one, the header log's read-ahead asking it.
  tsan_run "$tsan/blockpool/store/cluster/bp_cluster_cache_test" \
    --gtest_filter='-*Killed*'
  # A sub-tree's corruption code recorded, and its strand system opened,
  # under its lock while another thread looks at it without the lock.
  tsan_run "$tsan/blockpool/store/blob/bp_blob_bplus_tree_test" --gtest_filter='*SeenWithoutIt*'
  # BLOB tree repair jobs on the work queue with 1 and 4 threads.
  tsan_run "$tsan/blockpool/store/blob/bp_blob_tree_repair_test" \
    --gtest_filter='-*Killed*'
  # The work queue: workers, several threads on one entry, cancel and
  # terminate while entries run.
  tsan_run "$tsan/blockpool/store/base/bp_work_queue_test"
  # Verification work items merged while queued and while running; scrub
  # scheduling threads switched on and off while their items run.
  tsan_run "$tsan/blockpool/store/maint/bp_verify_work_items_test" \
    --gtest_filter='-*Killed*'
  tsan_run "$tsan/blockpool/store/maint/bp_verify_scrub_scheduler_test"
  # A cluster view: threads putting clusters through it while it prunes.
  tsan_run "$tsan/blockpool/store/cluster/bp_cluster_view_test" \
    --gtest_filter='*Threads*'
  # The blocklet filter fed by eight threads at once; the threads of one
  # operation recording into one blocklet quarantine event.
  tsan_run "$tsan/blockpool/store/blob/bp_blocklet_filter_test" --gtest_filter='*Parallel*'
  tsan_run "$tsan/blockpool/store/blob/bp_blocklet_quarantine_test" --gtest_filter='*Threads*'
  # The retrieve queue's workers: clusters of a job in parallel, failures,
  # a destroy while jobs are queued and waited for.
  tsan_run "$tsan/blockpool/store/blob/bp_retrieve_queue_test"
  # The verify_cluster workers with one and eight threads; threads sharing
  # a BLOB order iterator.
  tsan_run "$tsan/blockpool/store/maint/bp_verify_clusters_test" --gtest_filter='*Threads*'
  tsan_run "$tsan/blockpool/store/maint/bp_blob_order_iterator_test" --gtest_filter='*Threads*'
  # Reference-count verification's pools with three threads over batches
  # of one and two clusters (shared key arrays, BLOB relocks).
  tsan_run "$tsan/blockpool/store/maint/bp_verify_references_test" --gtest_filter='*Batches*'
  # The retrieve stream's request thread beside its owner, the queue's
  # workers reading rounds and the read-ahead window for every worker count,
  # damage inside the window.
  tsan_run "$tsan/blockpool/store/blob/bp_retrieve_stream_test" \
    --gtest_filter='Rounds.*:*EveryWorkerCount*:*DamageInside*'
  # The data mover's sessions served side by side, each with its reader of
  # kept BLOB reads, reply buffers shared by connections; the service's
  # readers reading at once.
  tsan_run "$tsan/appliance/appliance_dm_test" --gtest_filter='*SideBySide*:*ReplyBuffersShared*'
  tsan_run "$tsan/appliance/bp_service_test" --gtest_filter='BlobReads.*'
  # Verification work items over a pool's real checks on queue workers; the
  # scrub scheduler and the work queue opened and closed with a pool.
  tsan_run "$tsan/blockpool/store/maint/bp_verify_operation_test" --gtest_filter='*ItemsOnPool*'
  tsan_run "$tsan/blockpool/store/maint/bp_verify_component_test"
  # Liberate's filter and update threads (four per phase), and stores that
  # run beside a liberate pass noting rows in its filter.
  tsan_run "$tsan/blockpool/store/maint/bp_liberate_test" \
    --gtest_filter='*PassesOfTwoFourThreads*:*StoresBeforeAndDuring*'
  # The compact_cluster workers: two and three threads over batches, a
  # failing cluster stopping the assigning.
  tsan_run "$tsan/blockpool/store/maint/bp_compact_test" --gtest_filter='*Termination*:*Disabled*'
  # Online reference-count verification: three queue workers sharing one
  # rebuild, a close during it, a store beside it.
  tsan_run "$tsan/blockpool/store/maint/bp_verify_references_online_test" \
    --gtest_filter='*Several*:*Close*:*StoreDuring*'
  # WriteFile: the server's write-behind thread beside its receiving; the
  # file copy's read-ahead thread beside its sending.
  tsan_run "$tsan/blockpool/protocol/bp_trans_write_file_test"
  tsan_run "$tsan/blockpool/protocol/bp_trans_replicate_blob_v2_test" \
    --gtest_filter='*FileToFile*:*BlobRange*'
  # A Verify2's operation thread beside the connection thread that watches
  # for the cancel byte; the server's compaction stopped by the client's end.
  tsan_run "$tsan/blockpool/maint/bp_trans_verify_test" --gtest_filter='*Cancelled*'
  tsan_run "$tsan/blockpool/maint/bp_trans_compact_test" --gtest_filter='*ClientEnd*'
  # The Liberate conversation: the server's connection thread serving a run
  # that its own threads carry out, and a client gone mid-run.
  tsan_run "$tsan/blockpool/maint/bp_trans_liberate_test" \
    --gtest_filter='*FollowUp*:*Disconnect*'

  tsan_failed=0
  wait
  for i in "${!tsan_pids[@]}"; do
    rc=$(cat "$tsan_logs/$i.log.rc" 2>/dev/null || echo "unknown")
    if [ "$rc" != 0 ]; then
      echo "test.sh: ThreadSanitizer run failed (exit $rc): ${tsan_names[$i]}"
      cat "$tsan_logs/$i.log"
      tsan_failures+=("${tsan_names[$i]}")
      tsan_failed=$((tsan_failed + 1))
    fi
  done
  [ "$tsan_failed" -eq 0 ] || [ "$stress" = 1 ] || exit 1
  took "ThreadSanitizer runs" "$t0"
fi

if [ "$stress" = 1 ]; then
  echo "test.sh: stress: $copies copies; suite copies with failures: $stress_failed;" \
    "ThreadSanitizer runs failed: $tsan_failed of ${#tsan_pids[@]}"
  for f in "${tsan_failures[@]}"; do echo "  failed: $f"; done
  [ "$stress_failed" -eq 0 ] && [ "$tsan_failed" -eq 0 ] || exit 1
  exit 0
fi

# Timed fuzzing from the harnesses built above, within a fixed budget.
if [ "${CORVANE_SKIP_FUZZ:-0}" != "1" ]; then
  t0=$(date +%s)
  CORVANE_FUZZ_BUILT=1 CORVANE_FUZZ_BUILD_DIR="$build" bash scripts/fuzz-smoke.sh "${CORVANE_FUZZ_BUDGET:-360}"
  took "timed fuzzing" "$t0"
fi
