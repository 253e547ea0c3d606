"""Messages over a serial line in CRC-checked 240-byte frames.

One serial port, one background receive thread and one queue of completed
messages per process.  Call init() once, then send() and receive() from any
thread.  Trace lines are written to the process's standard output (file
descriptor 1), not through sys.stdout.
"""

from typing import Union

def init(device: str, /) -> None:
    """Initialize serial port.

    Opens the serial device at path `device` (for example "/dev/ttyUSB0"),
    sets it to raw mode at 115200 bits per second, 8N1, and starts the
    background thread that reads, checks and reassembles incoming frames.

    Raises OSError "Failed to initialize serial port" when the device can't
    be opened or is not a terminal, OSError "Failed to initialize ring
    buffer" when memory runs out, RuntimeError "Failed to start receive
    thread", and RuntimeError "Serial port already initialized" when
    called again after a successful init (the first port stays in use).
    """

def send(data: Union[str, bytes], /) -> None:
    """Send data over serial port.

    Writes `data` as 240-byte frames, one every 80 ms (the last included),
    and returns when every frame has been written.  A str is sent as its
    UTF-8 bytes, bytes as they are; a bytearray or memoryview is refused
    with TypeError (pass bytes(view) instead).  An empty message writes
    nothing.  The interpreter lock is released while the frames go out, so
    other Python threads keep running; concurrent sends go out whole, one
    message after another.

    Raises OSError "Failed to send data over serial port" when a write
    fails, and OSError "Serial port not initialized" before a successful
    init.
    """

def receive() -> bytes:
    """Receive data from serial port.

    Returns the oldest complete message that the receive thread has
    reassembled, as bytes.  Never waits: raises OSError "No data available
    in the queue" when no message is waiting, so callers poll.
    """
