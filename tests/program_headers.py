"""The headers of a Windows program, as much as the packer's and the inspector's release
checks read, for test payloads that need a setup program or updater Windows would start
(or one it would refuse, by machine, optional-header magic or characteristics)."""

import struct

I386 = 0x14C
PE32 = 0x10B
EXECUTABLE = 0x0102  # an executable image for a 32-bit machine


def program(tag=b"", machine=I386, magic=PE32, characteristics=EXECUTABLE):
    """The headers, then tag (which makes two programs' bytes differ)."""
    head = bytearray(0x200)
    head[:2] = b"MZ"
    struct.pack_into("<I", head, 0x3C, 0x40)
    head[0x40:0x44] = b"PE\0\0"
    struct.pack_into("<HHIIIHHH", head, 0x44, machine, 0, 0, 0, 0, 0xE0, characteristics,
                     magic)
    return bytes(head) + tag
