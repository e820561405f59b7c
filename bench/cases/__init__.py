"""The cases of the benchmark suite, one module each; bench/run_bench.py names them in CASES."""
