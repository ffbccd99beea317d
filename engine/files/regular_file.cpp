// Opening a data file; see regular_file.hpp.
#include "engine/files/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace brakka {

std::FILE* open_regular_file(const char* path, FileOpening& outcome) {
    outcome = FileOpening::Refused;
    struct stat status;
    if (::stat(path, &status) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) outcome = FileOpening::Missing;
        return nullptr;
    }
    if (!S_ISREG(status.st_mode)) return nullptr;
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        // Gone since the stat(): missing as much as before it.
        if (errno == ENOENT || errno == ENOTDIR) outcome = FileOpening::Missing;
        return nullptr;
    }
    // O_NONBLOCK means nothing to reads of a regular file; it is cleared all the same, so the
    // stream reads as any other.
    const int flags = ::fcntl(fd, F_GETFL);
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || flags < 0 ||
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return nullptr;
    }
    std::FILE* file = ::fdopen(fd, "rb");
    if (file == nullptr) {
        ::close(fd);
        return nullptr;
    }
    outcome = FileOpening::Opened;
    return file;
}

}  // namespace brakka
