"""The opening library file "BRAKKA.bib", for the tools: the package's reader and writer
(`brakka.library`, where the format is described) under the name the tools import.  Run as a
script on a file to print its summary and the problems a correct file must not have."""

from __future__ import annotations

import sys

from brakka.library import (BYTES_PER_ENTRY, EXACT, FILE_NAME, HEADER_BYTES, MAX_ENTRIES, PLIES, Entry,
                            Library, LibraryFormatError, canonical_position, decode_library, encode_library,
                            library_problems, main, read_library, write_library)

__all__ = ["PLIES", "MAX_ENTRIES", "HEADER_BYTES", "BYTES_PER_ENTRY", "EXACT", "FILE_NAME", "Entry", "Library",
           "LibraryFormatError", "canonical_position", "encode_library", "write_library", "decode_library",
           "read_library", "library_problems", "main"]

if __name__ == "__main__":
    sys.exit(main(sys.argv))
