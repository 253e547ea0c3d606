"""The frame decoder a Python program would write for itself, used by the
benchmark's pyserial and select + os.read receivers.

It finds the 0x55 0xAA header with bytearray.find, checks the CRC with
zlib.crc32, drops a frame whose len is above 232, checks that seq runs on
within a message (a gap drops the partial message and waits for a frame with
seq 0) and drops a message that grows past max_message.  After a CRC failure
only the header's first byte is let go, so a real frame behind a false
header is still found.
"""

import zlib

FRAME = 240
PAYLOAD = 232
CRC_SPAN = 236
HEADER = b"\x55\xaa"


class PyDecoder:
    def __init__(self, max_message=8192):
        self.max_message = max_message
        self.buf = bytearray()
        self.msg = bytearray()
        self.next_seq = 0
        self.skipping = False  # dropping frames until the next seq 0

    def feed(self, data):
        """Takes received bytes; returns the messages they complete."""
        buf = self.buf
        buf += data
        out = []
        crc32 = zlib.crc32
        while True:
            i = buf.find(HEADER)
            if i < 0:
                # Keep a last 0x55: it may be the first half of a header.
                del buf[:len(buf) - 1 if buf.endswith(b"\x55") else len(buf)]
                break
            if i:
                del buf[:i]
            if len(buf) < FRAME:
                break
            view = memoryview(buf)
            ok = crc32(view[:CRC_SPAN]) == int.from_bytes(view[CRC_SPAN:FRAME], "little")
            seq, n = buf[2], buf[3]
            payload = bytes(view[4:4 + n]) if ok and n <= PAYLOAD else None
            view.release()
            if not ok:
                del buf[:1]
                continue
            del buf[:FRAME]
            if payload is None:  # len above 232
                self._drop()
                continue
            if seq != self.next_seq or (self.skipping and seq != 0):
                self._drop()
                if seq != 0:
                    continue
            self.skipping = False
            if len(self.msg) + n > self.max_message:
                self._drop()
                continue
            self.msg += payload
            self.next_seq = (seq + 1) & 0xFF
            if n < PAYLOAD:
                out.append(bytes(self.msg))
                self.msg.clear()
                self.next_seq = 0
        return out

    def _drop(self):
        self.msg.clear()
        self.next_seq = 0
        self.skipping = True
