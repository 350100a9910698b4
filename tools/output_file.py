"""Where a release tool may write its output, and writing it in one step.

A distributor's output path is a typing away from something precious: the stub every
later pack needs, a file of the payload, the payload folder itself (the next pack would
carry this installer), a device node (/dev/null as a "dry run" would become a regular
file) or a FIFO (opening it waits for ever). check_output refuses each of them before
anything is read, with a message that names the path; write_output then writes into a
temporary file beside the output and renames it into place, so that an interrupted or
failed write leaves the old output, and no temporary file, behind.
"""

import os
import stat

try:
    # The C module alone: "signal" imports enum, which costs a pack a tenth of its time.
    import _signal as signal
except ImportError:  # pragma: no cover - an interpreter without it
    import signal

# The signals a write is interrupted by; blocked while the temporary file is removed,
# so that a second one cannot stop the removal half-way.
_SIGNALS = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}


class OutputRefused(Exception):
    """An output path the tool will not write, with the reason."""


def _kind(mode):
    for test, name in ((stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device"),
                       (stat.S_ISFIFO, "a FIFO (named pipe)"), (stat.S_ISSOCK, "a socket"),
                       (stat.S_ISDIR, "a folder")):
        if test(mode):
            return name
    return "not a regular file"


def _inside(path, folder):
    try:
        return os.path.commonpath([path, folder]) == folder
    except ValueError:  # one absolute, one relative, or different drives
        return False


def check_output(out, option="--out", inputs=(), folders=()):
    """Refuses an output path that is no place for a new file, or whose writing would
    destroy or feed an input.

    inputs: (what, path) pairs of files the tool reads; writing over one is refused.
    folders: (what, path) pairs of folders whose every file the tool reads; an output
    inside one is refused, since the next run would read it in.
    """
    if not out:
        raise OutputRefused("%s is empty: name the file to write" % option)
    if "\0" in out:
        raise OutputRefused("%s holds a NUL character, which no file name can hold" % option)
    if out.startswith("-"):
        # "--out --compress" would otherwise write a file named "--compress".
        raise OutputRefused('%s "%s" looks like an option, not a file name: give %s a file '
                            '(write "./%s" for a file that starts with "-")'
                            % (option, out, option, out))
    if out.endswith(("/", os.sep)):
        raise OutputRefused('%s "%s" names a folder: name the file to write in it'
                            % (option, out))
    try:
        st = os.stat(out)
    except (FileNotFoundError, NotADirectoryError):
        st = None  # the folder's own check below says which part is missing
    except OSError as error:
        raise OutputRefused("%s: %s" % (out, error.strerror))
    if st is not None and not stat.S_ISREG(st.st_mode):
        raise OutputRefused(
            "%s is %s, not a file: %s names the file to write, and writing would replace "
            "it%s" % (out, _kind(st.st_mode), option,
                      "; name a file in that folder" if stat.S_ISDIR(st.st_mode) else ""))
    folder = os.path.dirname(os.path.abspath(out))
    if not os.path.isdir(folder):
        raise OutputRefused("%s: the folder %s does not exist%s; make it first, or name "
                            "another" % (out, folder, "" if not os.path.exists(folder)
                                         else " as a folder"))
    real = os.path.realpath(out)
    for what, path in inputs:
        if path is None or "\0" in os.fsdecode(path):
            continue
        same = os.path.realpath(path) == real
        if not same and st is not None:
            try:
                same = os.path.samefile(path, out)
            except OSError:
                same = False
        if same:
            raise OutputRefused("%s %s is %s: writing the output there would destroy it; "
                                "name another file" % (option, out, what))
    for what, path in folders:
        if path is None or "\0" in os.fsdecode(path):
            continue
        if _inside(real, os.path.realpath(path)):
            raise OutputRefused(
                "%s %s is inside %s %s: the next run would read it in as one of the folder's "
                "files; write it outside that folder" % (option, out, what, path))
    return st


class _Interrupted(BaseException):
    """A termination signal, turned into an exception so the temporary file goes."""


def _raise_interrupted(signum, frame):
    raise _Interrupted(signum)


def _same_content(new, path, size):
    try:
        with open(path, "rb") as old:
            if os.fstat(old.fileno()).st_size != size:
                return False
            while True:
                a, b = new.read(1 << 16), old.read(1 << 16)
                if a != b:
                    return False
                if not a:
                    return True
    except OSError:
        return False


def _create_temporary(folder, name):
    while True:
        temporary = os.path.join(folder, ".%s.%s.tmp" % (name, os.urandom(6).hex()))
        try:
            return os.open(temporary, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600), temporary
        except FileExistsError:
            continue


def write_output(out, write, mode=0o644, keep_same=False):
    """Writes through write(file) into a temporary file beside out, flushes it to the
    disk and renames it into place. With keep_same, an out that already holds the same
    bytes is left alone. Returns True when out was replaced.

    An OSError names out, not the temporary file; SIGTERM and SIGHUP during the write
    remove the temporary file, and end the process with the signal's usual status.
    """
    folder = os.path.dirname(os.path.abspath(out))
    previous = {}
    for signum in (signal.SIGTERM, signal.SIGHUP):
        try:
            previous[signum] = signal.signal(signum, _raise_interrupted)
        except (ValueError, OSError):  # not the main thread
            pass
    temporary = None
    try:
        try:
            handle, temporary = _create_temporary(folder, os.path.basename(out))
        except OSError as error:
            raise OSError(error.errno, "cannot write in %s: %s" % (folder, error.strerror),
                          out) from None
        try:
            with os.fdopen(handle, "w+b") as file:
                write(file)
                file.flush()
                size = file.tell()
                if keep_same:
                    file.seek(0)
                    if _same_content(file, out, size):
                        os.unlink(temporary)
                        temporary = None
                        return False
                os.fchmod(file.fileno(), mode)
                os.fsync(file.fileno())
            os.replace(temporary, out)
            temporary = None
        except OSError as error:
            # The temporary file's name means nothing to whoever asked for out.
            raise OSError(error.errno, error.strerror, out) from None
        try:
            directory = os.open(folder, os.O_RDONLY)
            try:
                os.fsync(directory)
            finally:
                os.close(directory)
        except OSError:
            pass  # the rename is done; a folder that cannot be synced is still written
        return True
    except _Interrupted as interrupted:
        _remove(temporary)
        temporary = None
        signum = interrupted.args[0]
        signal.signal(signum, signal.SIG_DFL)
        os.kill(os.getpid(), signum)
        raise SystemExit(128 + signum)
    finally:
        _remove(temporary)
        for signum, handler in previous.items():
            signal.signal(signum, handler)


def _remove(path):
    if path is None:
        return
    blocked = None
    try:
        blocked = signal.pthread_sigmask(signal.SIG_BLOCK, _SIGNALS)
    except (AttributeError, OSError, ValueError):
        pass
    try:
        os.unlink(path)
    except OSError:
        pass
    finally:
        if blocked is not None:
            # A signal that came meanwhile is delivered now, the file gone.
            signal.pthread_sigmask(signal.SIG_SETMASK, blocked)
