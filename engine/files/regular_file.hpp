// Opening the engine's data files (the weights, the opening library) for reading.
//
// Their names come from the user: a path, or a bare name in the working directory, where
// anything may sit under that name.  A FIFO would block the start for ever (its open()
// waits for a writer, and the binding holds the interpreter lock meanwhile); a directory
// or a device is no data file either (a device that reads as endless zeros would even pass
// for a file of weights).  So only a regular file is opened (symbolic links followed), and
// nothing blocks: the name is looked at with stat() before anything is opened (opening a
// device may have effects of its own), then opened with O_NONBLOCK and looked at again
// with fstat(), so that a file put in its place between the two is refused as well.
#pragma once

#include <cstdio>

namespace brakka {

enum class FileOpening {
    Opened,
    Missing,  // no file of that name: ENOENT (a dangling link included) or ENOTDIR
    Refused,  // not a regular file, or one that cannot be opened (no permission, a link loop)
};

// Opens `path` for binary reading when it names a regular file: the stream, which the
// caller closes, or null; `outcome` says which.
std::FILE* open_regular_file(const char* path, FileOpening& outcome);

}  // namespace brakka
