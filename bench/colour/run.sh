#!/usr/bin/env bash
# Runs the colour benchmark under Wine and the Pillow baseline natively.
# Usage: bench/colour/run.sh <build dir>
exec "$(dirname "$0")/../compare.sh" "${1:?build dir}" bench/colour/colour_bench.exe bench/colour/pillow_bench.py
