"""Runs a Google Benchmark binary and prints its results as table rows for
bench/run.sh: items or bytes per second when the benchmark counts them, else
the time per iteration.
   gbench_rows.py NAME BINARY"""
import json
import subprocess
import sys

name, binary = sys.argv[1], sys.argv[2]
out = subprocess.run([binary, "--benchmark_format=json"], check=True, capture_output=True,
                     text=True).stdout
for b in json.loads(out).get("benchmarks", []):
    if "bytes_per_second" in b:
        value, unit = b["bytes_per_second"] / 1e6, "MB/s"
    elif "items_per_second" in b:
        value, unit = b["items_per_second"] / 1e6, "M/s"
    else:
        value, unit = b["real_time"], b.get("time_unit", "ns")
    print("ROW\t%s\t%s\t%.1f\t%s\t-\t" % (name, b["name"], value, unit))
