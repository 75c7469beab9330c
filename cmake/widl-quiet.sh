#!/bin/sh
# Runs widl and drops its "duplicate uuid" notes for the two standard OLE
# identifiers (the stdole library and IDispatch), which widl prints whenever a
# library both imports oaidl.idl and importlibs stdole2.tlb. Other output and
# widl's exit status pass through unchanged.
out=$("$@" 2>&1)
rc=$?
printf '%s\n' "$out" | grep -v -i -E '^warning: duplicate uuid \{(00020430|00020400)-0000-0000-c000-000000000046\}$' | grep -v '^$' >&2
exit $rc
