"""The output folder of a run: one writer at a time, files made privately and put in place together.

A run, or a comparison, holds the folder's lock (``.tarvex.lock``) from before it writes anything
until its files are in place. The lock is an advisory ``flock`` on that file, which the system
releases when the process ends however it ends, so a lock left by a killed run is seen as stale
and taken over; the file holds the holder's process id and host for the message a second run
prints.

New files are written under their final names into a private folder made for the purpose
(``.tarvex-staging-*``, mode 0700, created afresh): nothing planted in the output folder, a
symbolic link at a temporary name for instance, is ever opened for writing. They are then
renamed into place, and a previous run's file that this run does not make is removed, so that
the folder never shows files of two runs side by side.
"""

from __future__ import annotations

import contextlib
import errno
import fcntl
import os
import re
import shutil
import socket
import tempfile
from collections.abc import Callable
from pathlib import Path

__all__ = [
    "FolderBusy",
    "OutputError",
    "LOCK_FILE",
    "folder_lock",
    "staging",
    "put_in_place",
    "create_new",
    "write_new",
    "write_staged",
    "write_export",
    "EXPORT_RECORD",
    "write_failure",
    "file_being_written",
]

LOCK_FILE = ".tarvex.lock"
#: The files an export put in its folder, one name a line: the next export into it replaces them.
EXPORT_RECORD = ".tarvex-export"


class FolderBusy(OSError):
    """Another process holds the output folder."""


class OutputError(OSError):
    """A file of the outputs could not be written; the message names it."""


def _holder(fd: int) -> str:
    try:
        text = os.pread(fd, 200, 0).decode("utf-8", "replace").split()
    except OSError:
        text = []
    pid = text[0] if text and text[0].isascii() and text[0].isdigit() else "unknown"
    host = f" on {printable(text[1][:64])}" if len(text) > 1 and text[1] != socket.gethostname() else ""
    return f"process {pid}{host}"


def printable(text: str) -> str:
    """``text`` with every character a terminal would act on (escapes, controls) written as an
    escape sequence: bytes read from a file someone else may have written are never printed raw."""
    return "".join(c if c.isprintable() and c != "\\" else c.encode("unicode_escape").decode("ascii") for c in text)


def remove_stale_staging(directory: Path) -> None:
    """Remove the staging folders a killed run or export left in ``directory``. Called with the
    folder's lock held, so none of them belongs to a live writer."""
    for entry in directory.glob(".tarvex-staging-*"):
        if entry.is_dir() and not entry.is_symlink():
            shutil.rmtree(entry, ignore_errors=True)


@contextlib.contextmanager
def folder_lock(directory):
    """Hold ``directory``'s lock while inside; raise :class:`FolderBusy` at once when another
    live process holds it. The folder must exist. Yields the holder of a stale lock that was
    taken over (a killed run's), else None."""
    directory = Path(directory)
    path = directory / LOCK_FILE
    while True:
        try:
            fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644)
        except OSError as exc:
            if exc.errno == errno.ELOOP:
                raise FolderBusy(f"{path}: is a symbolic link; remove it (tarvex makes this file itself)") from None
            raise OSError(exc.errno, f"{directory}: cannot lock the output folder: {exc.strerror}") from None
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            holder = _holder(fd)
            os.close(fd)
            raise FolderBusy(
                f"{directory}: another tarvex run ({holder}) is writing into this folder; wait for it to end, "
                "or use another folder"
            ) from None
        # The holder before us may have removed the file between our open and our flock: then we
        # hold a lock on a file no one else can find, and start again.
        try:
            same = os.fstat(fd).st_ino == os.stat(path, follow_symlinks=False).st_ino
        except FileNotFoundError:
            same = False
        if same:
            break
        os.close(fd)
    try:
        # A lock file with a holder written in it, yet free: the run that held it was killed.
        stale = _holder(fd) if os.fstat(fd).st_size else None
        os.ftruncate(fd, 0)
        os.pwrite(fd, f"{os.getpid()} {socket.gethostname()}\n".encode(), 0)
        remove_stale_staging(directory)
        yield stale
    finally:
        # Removed while still held, so that no other process can take the lock of a file that is gone.
        with contextlib.suppress(OSError):
            os.unlink(path)
        os.close(fd)


@contextlib.contextmanager
def staging(directory):
    """A new private folder inside ``directory`` for files being written; removed at the end with
    whatever is left in it."""
    scratch = Path(tempfile.mkdtemp(prefix=".tarvex-staging-", dir=directory))
    try:
        yield scratch
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def put_in_place(directory, made: dict[str, Path], files: dict[str, str]) -> dict[str, Path]:
    """Rename each file of ``made`` (by kind) to its name in ``files`` inside ``directory``, and
    remove the files of ``files`` that were not made (a previous run's). Returns the final paths.
    A rename replaces a symbolic link at the final name; it never writes through one."""
    directory = Path(directory)
    final = {}
    for kind, name in files.items():
        target = directory / name
        try:
            if kind in made:
                os.replace(made[kind], target)
                final[kind] = target
            else:
                target.unlink(missing_ok=True)
        except OSError as exc:
            raise OSError(exc.errno, f"{target}: could not put in place: {exc.strerror or exc}") from None
    return final


def create_new(path) -> int:
    """Open a file that must not exist yet for writing, never through a symbolic link; returns
    the descriptor. Raises FileExistsError when something is at ``path`` already."""
    return os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644)


def write_new(path, data) -> Path:
    """Write ``data`` (bytes, or a buffer) as the file ``path``, made anew: whatever is at the
    name is removed first, and the file is created exclusively, never through a symbolic link.
    An OSError names ``path``."""
    path = Path(path)
    try:
        path.unlink(missing_ok=True)
        with os.fdopen(create_new(path), "wb") as handle:
            handle.write(data)
    except OSError as exc:
        exc.filename = exc.filename or str(path)
        raise
    return path


def write_failure(path: Path, exc: BaseException) -> OutputError:
    """One line naming the file, with the system's reason (HDF5 buries it in a long message)."""
    code = getattr(exc, "errno", None)
    reason = exc.strerror if isinstance(exc, OSError) and exc.strerror else str(exc)
    found = re.search(r"errno = (\d+)", reason)
    if found:
        code = int(found.group(1))
        reason = os.strerror(code)
    if code == errno.EFBIG:
        reason += " (a file-size limit such as ulimit -f, or the file system's largest file)"
    error = OutputError(f"{path}: could not write: {reason}")
    error.errno = code
    return error


def file_being_written(exc: OSError, scratch: Path) -> str:
    """The name of the file a write failed on: the error's, else the newest file of the staging
    folder (matplotlib's errors name no file)."""
    if getattr(exc, "filename", None):
        return Path(exc.filename).name
    files = sorted(scratch.iterdir(), key=lambda p: p.stat().st_mtime_ns)
    return files[-1].name if files else "the outputs"


def write_staged(directory, write: Callable[[Path], list[Path]]) -> list[Path]:
    """Files made by ``write(scratch)`` (which returns their paths) in a private staging folder
    inside ``directory``, then renamed into ``directory`` together; returns their final paths.
    A write that fails raises :class:`OutputError` naming the file, and ``directory`` keeps what
    it held before; a file already at a final name is replaced, never written through."""
    directory = Path(directory)
    with staging(directory) as scratch:
        try:
            made = write(scratch)
        except OSError as exc:
            raise write_failure(directory / file_being_written(exc, scratch), exc) from None
        try:
            return list(put_in_place(directory, {p.name: p for p in made}, {p.name: p.name for p in made}).values())
        except OSError as exc:
            raise OutputError(str(exc)) from None


def _exported_before(directory: Path) -> set[str]:
    record = directory / EXPORT_RECORD
    if record.is_symlink() or not record.is_file():
        return set()
    names = record.read_text(encoding="utf-8", errors="replace").splitlines()
    return {name for name in names if name and "/" not in name and name not in (".", "..")}


def write_export(directory, write: Callable[[Path], list[Path]]) -> list[Path]:
    """As :func:`write_staged`, for a set of files that replaces the folder's previous set: an
    export, or a merge. Under the folder's lock, the files an earlier export made there (listed
    in ``.tarvex-export``) that this one does not make are removed, so that two exports' records
    are never mixed; a folder holding files no export made is refused before anything is written."""
    directory = Path(directory)
    with folder_lock(directory):
        before = _exported_before(directory)
        ours = {LOCK_FILE, EXPORT_RECORD}
        strangers = sorted(
            entry.name
            for entry in directory.iterdir()
            if entry.name not in before and entry.name not in ours and not entry.name.startswith(".tarvex-staging-")
        )
        if strangers:
            shown = ", ".join(printable(name) for name in strangers[:3]) + (", ..." if len(strangers) > 3 else "")
            raise FileExistsError(
                f"{directory}: holds {len(strangers)} file{'s' if len(strangers) != 1 else ''} no tarvex export made "
                f"({shown}); an export would mix its records with them: give an empty folder or a new one"
            )
        listing = lambda names: "".join(f"{name}\n" for name in sorted(names)).encode()  # noqa: E731

        def make(scratch: Path) -> list[Path]:
            files = write(scratch)
            # Put in place first: an export stopped half-way is still known as one.
            return [write_new(scratch / EXPORT_RECORD, listing(before | {p.name for p in files})), *files]

        written = write_staged(directory, make)[1:]
        made = {path.name for path in written}
        for name in sorted(before - made):
            target = directory / name
            if target.is_symlink() or target.is_file():
                target.unlink(missing_ok=True)
        write_staged(directory, lambda scratch: [write_new(scratch / EXPORT_RECORD, listing(made))])
        return written
