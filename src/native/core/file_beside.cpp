#include "file_beside.hpp"
#include "python.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <random>

namespace kovrel {
namespace {

[[noreturn]] void raise_os_error(const std::string& path) {
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
    throw py::error_already_set();
}

// OSError(code, text, path), as the interpreter builds it: the subclass that
// the code selects, the path as the file system's encoding decodes it.
[[noreturn]] void raise_os_error(const std::string& path, py::handle code, py::handle text) {
    py::object name = steal(PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
    py::object error = py::handle(PyExc_OSError)(code, text, name);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

// ".kovrel-" and 16 random hexadecimal digits: short enough beside a target
// of any legal name, hidden, and new for every file.
std::string temporary_name(std::random_device& entropy) {
    static const char digits[] = "0123456789abcdef";
    std::string name = ".kovrel-";
    for (int i = 0; i < 2; ++i)
        for (std::uint32_t word = entropy(), d = 0; d < 8; ++d, word >>= 4) name += digits[word & 0xF];
    return name;
}

// The interpreter's own refusal of a path with a NUL in it.
void expect_no_nul(const std::string& path) {
    if (path.find('\0') != std::string::npos) fs_path(py::bytes(path));  // raises ValueError
}

// An existing target that the caller may not write is refused, as opening it
// for writing would be (the effective ids decide, as for open()).
void expect_writable(const std::string& path) {
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0 && errno == EACCES) raise_os_error(path);
}

// A target that exists is a regular file, once links are followed. A folder is
// refused as opening it for writing would refuse it; a pipe, a device or a
// socket, which opening it would write into, as no regular file.
void expect_regular_or_none(const std::string& path) {
    struct stat existing;
    if (::stat(path.c_str(), &existing) != 0) {
        if (errno == ENOENT) return;  // a new file
        raise_os_error(path);         // a loop of links (ELOOP), a path through a file (ENOTDIR), ...
    }
    if (S_ISDIR(existing.st_mode)) {
        errno = EISDIR;
        raise_os_error(path);
    }
    if (!S_ISREG(existing.st_mode)) raise_os_error(path, py::int_(EINVAL), py::str("Not a regular file"));
}

// The extension that os.path.splitext finds at the end of `path` (a file name
// of leading dots alone has none), when it is short enough to be a format's:
// the new file's name stays short beside a target of any legal name.
std::string_view extension_of(std::string_view path) {
    std::string_view name = path.substr(path.rfind('/') + 1);  // npos + 1: the whole path
    std::string_view::size_type first = name.find_first_not_of('.'), dot = name.rfind('.');
    if (first == std::string_view::npos || dot == std::string_view::npos || dot < first) return {};
    std::string_view extension = name.substr(dot);
    return extension.size() <= 16 ? extension : std::string_view{};
}

// The file that replacing `target` replaces: the file that a symbolic link
// names (the link stays), else the target itself.
std::string file_replaced(py::handle target) {
    py::object path = py::module_::import("os.path");
    return path.attr("islink")(target).cast<bool>() ? fs_path(path.attr("realpath")(target)) : fs_path(target);
}

// Whether the OSError `error` of a writer that wrote `written` for `target`
// (resolved to `name`) is one of writing the target: it names the new file,
// the target or no file.
bool about_the_target(py::error_already_set& error, py::handle written, py::handle target, const std::string& name) {
    if (!error.matches(PyExc_OSError) || error.value().attr("errno").is_none()) return false;
    py::object file = error.value().attr("filename");
    return file.is_none() || file.equal(written) || file.equal(target) ||
           (PyUnicode_Check(file.ptr()) && fs_path(file) == name);
}

}  // namespace

void expect_replaceable(const std::string& target) {
    expect_no_nul(target);
    expect_regular_or_none(target);
    expect_writable(target);
}

FileBeside::FileBeside(std::string target, std::string_view data, bool sync, std::string_view extension)
    : target_(std::move(target)) {
    expect_replaceable(target_);
    std::string::size_type slash = target_.rfind('/');
    std::string folder = slash == std::string::npos ? "" : target_.substr(0, slash + 1);

    std::random_device entropy;
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        temporary = folder + temporary_name(entropy) + std::string(extension);
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && (errno != EEXIST || attempt == 100)) raise_os_error(target_);
    }
    // Every failure is reported by the target's name: the new file is ours,
    // the caller asked for the target.
    auto fail = [&] {
        int saved = errno;
        ::close(fd);
        ::unlink(temporary.c_str());
        errno = saved;
        raise_os_error(target_);
    };
    struct stat existing;
    if (::stat(target_.c_str(), &existing) == 0 && ::fchmod(fd, existing.st_mode & 07777) != 0) fail();
    for (std::size_t written = 0; written < data.size();) {
        ssize_t n = ::write(fd, data.data() + written, data.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail();
        written += static_cast<std::size_t>(n);
    }
    if (sync && ::fsync(fd) != 0) fail();
    if (::close(fd) != 0) {
        int saved = errno;
        ::unlink(temporary.c_str());
        errno = saved;
        raise_os_error(target_);
    }
    path_ = temporary;
}

FileBeside::~FileBeside() {
    if (!path_.empty()) ::unlink(path_.c_str());
}

py::str FileBeside::path() const { return py::module_::import("os").attr("fsdecode")(py::bytes(path_)); }

void FileBeside::sync() {
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) raise_os_error(target_);
    if (::fsync(fd) != 0) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        raise_os_error(target_);
    }
    ::close(fd);
}

void FileBeside::move_into_place() {
    if (::rename(path_.c_str(), target_.c_str()) != 0) raise_os_error(target_);
    path_.clear();
}

void replace_file(py::handle target, std::string_view content) {
    FileBeside file(file_replaced(target), content, /*sync=*/true);
    file.move_into_place();
}

void replace_file_with(py::handle target, const std::function<void(py::handle stream)>& render) {
    std::string name = file_replaced(target);
    expect_replaceable(name);  // before anything is rendered
    py::object stream = py::module_::import("io").attr("BytesIO")();
    render(stream);
    py::bytes content = stream.attr("getvalue")();
    FileBeside file(std::move(name), std::string_view(content), /*sync=*/true);
    file.move_into_place();
}

void replace_file_written(py::handle target, const std::function<void(py::handle path)>& write) {
    std::string name = file_replaced(target);
    FileBeside file(name, {}, /*sync=*/false, extension_of(name));
    py::str written = file.path();
    try {
        write(written);
    } catch (py::error_already_set& error) {
        if (!about_the_target(error, written, target, name)) throw;
        py::object text = error.value().attr("strerror");  // read before errno
        raise_os_error(name, error.value().attr("errno"), text);
    }
    file.sync();
    file.move_into_place();
}

std::string fs_path(py::handle path) {
    PyObject* encoded = nullptr;
    if (!PyUnicode_FSConverter(path.ptr(), &encoded)) throw py::error_already_set();
    return py::reinterpret_steal<py::bytes>(encoded);
}

std::string os_path(py::handle path) {
    fs_path(path);  // refused before the links are followed
    return fs_path(py::module_::import("os.path").attr("realpath")(path));
}

}  // namespace kovrel
