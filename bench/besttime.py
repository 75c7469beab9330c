"""The one timer of the Python baselines: the best of three runs of fn, in
seconds, after one untimed warm-up run when asked."""
import time


def best(fn, warm=False):
    if warm:
        fn()
    b = 1e30
    for _ in range(3):
        t0 = time.perf_counter()
        fn()
        b = min(b, time.perf_counter() - t0)
    return b
