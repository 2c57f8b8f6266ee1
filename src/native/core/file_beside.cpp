#include "file_beside.hpp"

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

}  // namespace

FileBeside::FileBeside(std::string target, std::string_view data, bool sync) : target_(std::move(target)) {
    expect_no_nul(target_);
    expect_writable(target_);
    std::string::size_type slash = target_.rfind('/');
    std::string folder = slash == std::string::npos ? "" : target_.substr(0, slash + 1);

    std::random_device entropy;
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        temporary = folder + temporary_name(entropy);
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

void FileBeside::move_into_place() {
    if (::rename(path_.c_str(), target_.c_str()) != 0) raise_os_error(target_);
    path_.clear();
}

void replace_file(py::handle target, std::string_view content) {
    py::object path = py::module_::import("os.path");
    std::string name = path.attr("islink")(target).cast<bool>() ? fs_path(path.attr("realpath")(target))
                                                                : fs_path(target);
    FileBeside file(std::move(name), content, /*sync=*/true);
    file.move_into_place();
}

void replace_file_with(py::handle target, const std::function<void(py::handle stream)>& render) {
    fs_path(target);  // a path with a NUL in it is refused before anything is rendered
    py::object stream = py::module_::import("io").attr("BytesIO")();
    render(stream);
    py::bytes content = stream.attr("getvalue")();
    replace_file(target, std::string_view(content));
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
