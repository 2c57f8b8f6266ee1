"""The folder that an example writes its files into, made or refused before its work."""
import os
import sys
import tempfile


def output_folder(path):
    """Makes the folder `path` with its parents where it is missing, and returns it;
    where it cannot be made (a file stands in its place, or in a parent's) or cannot
    be written into (a folder that its user may not write to, a read-only file
    system), stops the running example at once with a line that names the folder
    and says why."""
    try:
        os.makedirs(path, exist_ok=True)
        with tempfile.TemporaryFile(dir=path):  # a file of its own, gone again at once
            pass
    except OSError as error:
        sys.exit(f"{os.path.basename(sys.argv[0])} cannot make its output folder {path}: {error.strerror}")
    return path
