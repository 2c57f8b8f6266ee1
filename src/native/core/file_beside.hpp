// Replacing a file whole: the new content goes into a new file beside the
// target, which only then moves over it. A failure part way (a write, a check
// of the new file) leaves an earlier file of that name as it was.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <string_view>

namespace kovrel {

namespace py = pybind11;

// A new file beside `target` holding `data`, until move_into_place() puts it
// over `target`; a file never moved there is removed again. A file replaced
// keeps its permission bits. The new file's name is short and hidden
// (".kovrel-" and a random token), so a target of any legal name has room
// beside it. Every failure (creating, writing, syncing, moving: a folder that
// refuses the file, a full disk) is reported by the target's name, as
// writing the target itself would be. Before any file is made, the target is
// refused (see expect_replaceable) where it has a NUL in it, exists but is no
// regular file, or may not be written: moving a new file over it would replace
// a device, a pipe or a folder that opening it would have written into or
// refused, or get round its mode.
class FileBeside {
public:
    // `sync`: the data reaches the disk before the file can move into place.
    // `extension` (".onnx"): the new file's name ends with it, for a library
    // that takes the format from the name it writes.
    FileBeside(std::string target, std::string_view data, bool sync = false, std::string_view extension = {});
    FileBeside(const FileBeside&) = delete;
    FileBeside& operator=(const FileBeside&) = delete;
    ~FileBeside();

    // The new file's path, as Python takes it.
    py::str path() const;

    // The new file's content, as another writer left it there, reaches the disk.
    void sync();

    void move_into_place();

private:
    std::string target_;
    std::string path_;  // empty once moved
};

// Refuses, with the OSError that names `target`, a target that a FileBeside
// may not replace: one with a NUL in it (ValueError, as fs_path), one that
// exists but is no regular file once links are followed (IsADirectoryError
// for a folder, OSError EINVAL "Not a regular file" for a pipe, a device or a
// socket), one whose links cannot be followed (a loop: ELOOP), and one that
// exists but may not be written (PermissionError).
void expect_replaceable(const std::string& target);

// Replaces the file `target` (str, bytes or os.PathLike) whole with `content`
// through a FileBeside, synced before it moves into place. A symbolic link is
// written through, as opening it would, and stays a link; failures report
// the target by the name given, or by the file the link names.
void replace_file(py::handle target, std::string_view content);

// replace_file with the bytes that `render` writes into the in-memory stream
// (io.BytesIO) it is handed, for a library that writes a file object as it
// writes a path (a picture's savefig or save, naming the format that the
// target's extension would select). A target that may not be replaced is
// refused before anything is rendered. A failure while rendering touches no
// file; a failure while writing leaves an earlier file of that name whole.
void replace_file_with(py::handle target, const std::function<void(py::handle stream)>& render);

// replace_file with the file that `write` writes at the path it is handed
// (str), for a library that writes only to a path: a new empty file beside
// the target, with the target's extension (a library may take the format
// from it), which is synced once `write` returns and only then moved over the
// target. A target that may not be replaced is refused before `write` runs.
// When `write` fails, the new file is removed; its OSError is reported by the
// target's name where it names the new file, the target or no file, and any
// other error passes unchanged.
void replace_file_written(py::handle target, const std::function<void(py::handle path)>& write);

// A path (str, bytes or os.PathLike) as the operating system takes it,
// refused as open() refuses it: a NUL in it, where the C-level path would end
// and name another file, raises ValueError "embedded null byte", and what is no
// path the interpreter's TypeError.
std::string fs_path(py::handle path);

// fs_path of the path with symbolic links followed, so that the file a link
// names is the one replaced and the link stays.
std::string os_path(py::handle path);

}  // namespace kovrel
