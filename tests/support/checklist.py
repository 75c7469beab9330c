"""The Python checkers' record: every check printed, the failed ones kept."""

failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)
