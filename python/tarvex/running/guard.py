"""The guard against failed HDF5 writes.

A write that fails (a full disk, a file-size limit) must end a run with an error naming the file,
never a crash. HDF5 cannot close a file whose write failed: it tries to write the same data again
while it tears down the file's objects, and crashes the process. So a file is written without
HDF5's sieve buffer (raw writes fail in the call that makes them) and with the datasets it fills
kept open (their buffered chunks are written by the flush, which raises); and a file that failed
is abandoned: its descriptor pointed at ``/dev/null`` before anything else is closed, so that
HDF5 writes nowhere. What reached the disk stays, marked incomplete.
"""

from __future__ import annotations

import contextlib
import os
import re
import sys
from pathlib import Path

import h5py

__all__ = ["WRITE_ERRORS", "WriteGuard", "open_for_writing", "open_partial"]

#: What h5py raises when HDF5 fails to write: OSError, or RuntimeError from a flush or a close.
WRITE_ERRORS = (OSError, RuntimeError)


class WriteGuard:
    """Watches one HDF5 file being written. h5py reports an error of HDF5 closing a dataset it
    drops (HDF5 writes a dataset's buffered data then) through ``sys.unraisablehook`` instead of
    raising it: while the guard is active such an error is kept, raised by the next
    :meth:`flush`, and the file is silenced at once: its descriptor pointed at /dev/null, so that
    HDF5 does not write again what failed (repeated, such failures end in a crash of HDF5)."""

    def __init__(self, path: Path):
        self.path = path
        self.h5 = None
        self.errors: list[BaseException] = []
        self._previous = sys.unraisablehook
        sys.unraisablehook = self._unraisable

    def _unraisable(self, unraisable) -> None:
        if isinstance(unraisable.exc_value, WRITE_ERRORS) and "h5py" in f"{unraisable.err_msg} {unraisable.object!r}":
            self.errors.append(unraisable.exc_value)
            self.silence()
        else:
            self._previous(unraisable)

    def silence(self) -> None:
        if self.h5 is None:
            return
        with contextlib.suppress(Exception):
            null = os.open(os.devnull, os.O_RDWR)
            try:
                os.dup2(null, self.h5.id.get_vfd_handle())
            finally:
                os.close(null)

    def flush(self) -> None:
        self.h5.flush()
        if self.errors:
            raise self.errors[0]

    def abandon(self) -> None:
        """Close a file that failed to write without letting HDF5 write to it again."""
        if self.h5 is not None:
            self.silence()
            with contextlib.suppress(Exception):
                self.h5.close()
            self.h5 = None
        self.release()

    def close(self) -> None:
        """Flush and close; a failure abandons the file and is raised."""
        try:
            self.flush()
            self.h5.close()
            self.h5 = None
        except WRITE_ERRORS:
            self.abandon()
            raise
        finally:
            self.release()

    def release(self) -> None:
        if sys.unraisablehook == self._unraisable:
            sys.unraisablehook = self._previous


def open_for_writing(path: Path):
    """The file open for writing, with HDF5's buffers that delay raw-data writes to the close of
    a dataset turned off (the sieve buffer), so that a failing write fails in the call that makes
    it; and a chunk cache that holds many compressed chunks of traces: chunks finish in any order
    and each is written into its chunk of the file in place, compressed once when evicted."""
    fapl = h5py.h5p.create(h5py.h5p.FILE_ACCESS)
    fapl.set_sieve_buf_size(0)
    fapl.set_cache(0, 10007, 64 << 20, 0.75)
    fapl.set_fclose_degree(h5py.h5f.CLOSE_STRONG)
    return h5py.File(h5py.h5f.open(str(path).encode(), h5py.h5f.ACC_RDWR, fapl=fapl))


def open_partial(path: Path):
    """Open an unfinished run's file for reading. A write cut short by a file-size limit can
    leave the file shorter than the end its superblock records; HDF5 then refuses to open it.
    The missing end is added back as zeros (what is missing reads back as damage, and the chunks
    there are simulated again)."""
    try:
        return h5py.File(path, "r")
    except OSError as exc:
        short = re.search(r"truncated file: eof = (\d+), sblock->base_addr = 0, stored_eof = (\d+)", str(exc))
        if not short or not int(short.group(1)) < int(short.group(2)) < 1 << 40:
            raise
        os.truncate(path, int(short.group(2)))
    return h5py.File(path, "r")
