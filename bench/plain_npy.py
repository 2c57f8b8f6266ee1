"""The NPY file of an array made in memory as a user makes it, the plain side of the benchmarks that
encode or send arrays: the header written by np.lib.format, joined once with the array's memory.

    npy_file(array)   # the bytes that np.save writes for `array`

np.save into an io.BytesIO writes the same bytes with two copies of the array; this takes one for
an array whose memory lies in order (C or Fortran), and two for any other (a gathering copy, then
the join), as a user's code would.
"""
import io

import numpy as np


def npy_file(array):
    header = io.BytesIO()
    np.lib.format.write_array_header_1_0(header, np.lib.format.header_data_from_array_1_0(array))
    if array.flags.c_contiguous:
        memory = array
    elif array.flags.f_contiguous:
        memory = array.T  # the header says Fortran order; the transpose is C-ordered over the same memory
    else:
        memory = np.ascontiguousarray(array)
    return b"".join((header.getvalue(), memory))
