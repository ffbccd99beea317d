"""Reader and writer of the engine's network weights file "brakkamod.dat".

The file is a 4-byte header, which the engine reads but does not interpret, followed by
80 little-endian tensors back to back with no per-tensor header: for each of the ten
stage networks k = 0..9 its eight tensors T0..T7.  Their sizes are fixed by the engine
(N = CODE_COUNTS[k] pattern codes, M = HIDDEN_COUNTS[k] hidden values per symmetry):

    T0 int32   N        pattern codes 0..59,048 that have a learned row
    T1 float32 N x 16   one embedding row per code of T0, same order
    T2 float32 M x 128  hidden weights: row i holds 8 pattern slots x 16
    T3 float32 8M       output weights, index g x M + i for symmetry g, hidden value i
    T4 float32 21       evaluation feature weights      T5 float32 21  their offsets
    T6 float32 23       classing feature weights        T7 float32 23  their offsets

A network is a sequence of eight flat tensors in that order.  A tensor may be an
`array.array`, a list or tuple of numbers, or (when numpy is installed) any numpy array
of the right number of elements.  Only the standard library is needed.
"""

from __future__ import annotations

import array
import sys
from typing import BinaryIO, Sequence

HEADER_BYTES = 4
DEFAULT_HEADER = b"BRK1"
STAGE_COUNT = 10
PATTERN_CODE_COUNT = 59049  # 3^10
EMBEDDING_WIDTH = 16
PATTERN_SLOTS = 8
EVALUATION_FEATURES = 21
CLASSING_FEATURES = 23

CODE_COUNTS = (10833, 13863, 14302, 16137, 26002, 27398, 28093, 28238, 28564, 27233)
HIDDEN_COUNTS = (20, 18, 24, 26, 32, 32, 34, 34, 34, 32)
# Network k serves the plies (discs on the board - 4) below PLY_BOUNDS[k] and not below
# the previous bound.
PLY_BOUNDS = (17, 27, 33, 39, 43, 45, 47, 49, 53, 61)

TENSOR_NAMES = ("codes", "rows", "hidden", "output", "features", "feature_offsets", "classes", "class_offsets")
# array typecodes: 'i' for the int32 codes, 'f' for every float32 tensor.
TENSOR_TYPES = ("i", "f", "f", "f", "f", "f", "f", "f")


def tensor_lengths(k: int) -> tuple[int, ...]:
    """Element counts of the eight tensors of network k."""
    n, m = CODE_COUNTS[k], HIDDEN_COUNTS[k]
    return (
        n,
        n * EMBEDDING_WIDTH,
        m * PATTERN_SLOTS * EMBEDDING_WIDTH,
        m * PATTERN_SLOTS,
        EVALUATION_FEATURES,
        EVALUATION_FEATURES,
        CLASSING_FEATURES,
        CLASSING_FEATURES,
    )


TENSOR_BYTES = sum(4 * length for k in range(STAGE_COUNT) for length in tensor_lengths(k))
FILE_BYTES = HEADER_BYTES + TENSOR_BYTES
assert TENSOR_BYTES == 15_164_188


def stage_of_ply(ply: int) -> int:
    """The network serving a ply 0..59."""
    if not 0 <= ply < 60:
        raise ValueError(f"ply {ply} outside 0..59")
    return next(k for k, bound in enumerate(PLY_BOUNDS) if ply < bound)


def zero_network(k: int) -> list[array.array]:
    """Network k with codes 0..N-1 and every weight zero."""
    lengths = tensor_lengths(k)
    tensors = [array.array("i", range(lengths[0]))]
    tensors += [array.array("f", bytes(4 * length)) for length in lengths[1:]]
    return tensors


def _as_array(value, typecode: str, length: int, where: str) -> array.array:
    if hasattr(value, "dtype") and hasattr(value, "ravel"):  # numpy, without importing it
        value = value.ravel().tolist()
    if isinstance(value, array.array) and value.typecode == typecode:
        result = value
    else:
        try:
            result = array.array(typecode, value)
        except (TypeError, OverflowError) as error:
            raise ValueError(f"{where}: {error}") from None
    if len(result) != length:
        raise ValueError(f"{where}: {len(result)} elements, expected {length}")
    return result


def _check_network(k: int, network: Sequence) -> list[array.array]:
    if len(network) != len(TENSOR_NAMES):
        raise ValueError(f"network {k}: {len(network)} tensors, expected {len(TENSOR_NAMES)}")
    tensors = [
        _as_array(tensor, TENSOR_TYPES[t], length, f"network {k} {TENSOR_NAMES[t]}")
        for t, (tensor, length) in enumerate(zip(network, tensor_lengths(k)))
    ]
    codes = tensors[0]
    if codes and (min(codes) < 0 or max(codes) >= PATTERN_CODE_COUNT):
        raise ValueError(f"network {k} codes: outside 0..{PATTERN_CODE_COUNT - 1}")
    return tensors


def _little_endian(tensor: array.array) -> bytes:
    if tensor.itemsize != 4:
        raise ValueError(f"array typecode {tensor.typecode!r} is not 4 bytes on this platform")
    if sys.byteorder == "little":
        return tensor.tobytes()
    swapped = array.array(tensor.typecode, tensor)
    swapped.byteswap()
    return swapped.tobytes()


def write_weights(target: str | BinaryIO, networks: Sequence, header: bytes = DEFAULT_HEADER) -> None:
    """Writes ten networks (each eight tensors) to a path or a binary file object.

    Every tensor is checked for its element count, and the codes for their range,
    before anything is written.
    """
    if len(header) != HEADER_BYTES:
        raise ValueError(f"header: {len(header)} bytes, expected {HEADER_BYTES}")
    if len(networks) != STAGE_COUNT:
        raise ValueError(f"{len(networks)} networks, expected {STAGE_COUNT}")
    checked = [_check_network(k, network) for k, network in enumerate(networks)]
    if isinstance(target, (str, bytes)) or hasattr(target, "__fspath__"):
        with open(target, "wb") as file:
            _write(file, header, checked)
    else:
        _write(target, header, checked)


def _write(file: BinaryIO, header: bytes, networks: list[list[array.array]]) -> None:
    file.write(header)
    for network in networks:
        for tensor in network:
            file.write(_little_endian(tensor))


def read_weights(source: str | BinaryIO) -> tuple[bytes, list[list[array.array]]]:
    """Reads (header, networks) as the engine does: bytes after the last tensor are
    ignored, a file shorter than its content raises ValueError."""
    if isinstance(source, (str, bytes)) or hasattr(source, "__fspath__"):
        with open(source, "rb") as file:
            data = file.read(FILE_BYTES)
    else:
        data = source.read(FILE_BYTES)
    if len(data) < FILE_BYTES:
        raise ValueError(f"weights file: {len(data)} bytes, expected {FILE_BYTES}")
    offset = HEADER_BYTES
    networks = []
    for k in range(STAGE_COUNT):
        network = []
        for typecode, length in zip(TENSOR_TYPES, tensor_lengths(k)):
            tensor = array.array(typecode)
            tensor.frombytes(data[offset : offset + 4 * length])
            if sys.byteorder != "little":
                tensor.byteswap()
            network.append(tensor)
            offset += 4 * length
        networks.append(network)
    return data[:HEADER_BYTES], networks

