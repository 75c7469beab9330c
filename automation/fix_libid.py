#!/usr/bin/env python3
"""Writes the library GUID into a widl-built type library.

widl 7 stores the last byte of the library's own GUID wrongly in some
libraries; the rest of the entry is right, so the entry is found by its
first 15 bytes and completed.
  fix_libid.py LIBRARY.tlb GUID
"""
import sys
import uuid

path, text = sys.argv[1], sys.argv[2]
want = uuid.UUID(text).bytes_le
data = bytearray(open(path, 'rb').read())
at = data.find(want[:15])
if at < 0:
    sys.exit('library GUID %s not found in %s' % (text, path))
if data[at + 15] != want[15]:
    data[at + 15] = want[15]
    open(path, 'wb').write(bytes(data))
