#!/usr/bin/env bash
# Runs the geometry benchmark under Wine and the Pillow baseline natively.
# Usage: bench/geometry/run.sh <build dir>
exec "$(dirname "$0")/../compare.sh" "${1:?build dir}" bench/geometry/geometry_bench.exe bench/geometry/pillow_bench.py
