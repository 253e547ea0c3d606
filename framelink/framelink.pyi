"""Messages over a serial line in CRC-checked 240-byte frames.

Two ways in.  The module functions init(), send() and receive() share one
serial port, one background receive thread and one queue of completed
messages per process: call init() once, then send() and receive() from any
thread; their trace lines are written to the process's standard output
(file descriptor 1), not through sys.stdout.  The class Link is one port
per object, with a receive that waits, a descriptor for select and asyncio
(areceive(), asend(), async for), counters and close().  ports() lists the
machine's serial ports.
"""

import logging
import sys
from types import TracebackType
from typing import Callable, ClassVar, Final, Iterable, Iterator, Literal, Optional, Type, Union, final

from _typeshed import ReadableBuffer, StrOrBytesPath, structseq
from typing_extensions import disjoint_base

__version__: str

def init(device: StrOrBytesPath, /) -> None:
    """Initialize serial port.

    Opens the serial device at path `device` (for example "/dev/ttyUSB0"; a
    str, bytes or path-like object such as pathlib.Path, as open() takes),
    sets it to raw mode at 115200 bits per second, 8N1, and starts the
    background thread that reads, checks and reassembles incoming frames.

    Raises OSError "Failed to initialize serial port" when the device can't
    be opened or is not a terminal (the cause in its errno attribute and, on
    Python 3.11 on, in a note "PATH: strerror"), OSError "Failed to initialize ring
    buffer" when memory runs out, RuntimeError "Failed to start receive
    thread", and RuntimeError "Serial port already initialized" when
    called again after a successful init (the first port stays in use).
    After the line is lost (the adapter unplugged) init may be called again;
    the messages queued before the loss still come out of receive().  The
    device is held exclusively, as a Link holds it: one that a Link or
    another process's init holds fails with OSError "Failed to initialize
    serial port" and errno EBUSY.
    """

def send(data: Union[str, bytes], /) -> None:
    """Send data over serial port.

    Writes `data` as 240-byte frames, one every 80 ms (the last included),
    and returns when every frame has been written.  A str is sent as its
    UTF-8 bytes, bytes as they are; a bytearray or memoryview is refused
    with TypeError (pass bytes(view) instead).  An empty message writes
    nothing.  The interpreter lock is released while the frames go out, so
    other Python threads keep running; concurrent sends go out whole, one
    message after another.  Ctrl-C stops a send between two frames.

    A message of any length goes out (a receiver may drop what is longer
    than it takes: 8192 bytes for a receiving init() or a default Link).

    Raises OSError "Failed to send data over serial port" when a write
    fails or the line is lost, with the cause in its errno attribute (EIO
    for an unplugged adapter, ETIMEDOUT for a line that took nothing for 2
    seconds), and OSError "Serial port not initialized" before a successful
    init.
    """

def receive() -> bytes:
    """Receive data from serial port.

    Returns the oldest complete message that the receive thread has
    reassembled, as bytes.  Never waits: raises OSError "No data available
    in the queue" when no message is waiting, so callers poll.  It takes
    no arguments (TypeError for any: there is no timeout to give; use a
    Link's receive(timeout=...) to wait).
    """

@final
class PortInfo(structseq[Optional[Union[str, int]]], tuple[str, str, str, str, Optional[str], Optional[int],
                                                           Optional[int], Optional[str], Optional[str],
                                                           Optional[str], Optional[str]]):
    """One serial port as ports() lists it: a named tuple."""

    if sys.version_info >= (3, 10):
        __match_args__: Final = (
            "device", "name", "description", "kind", "by_id", "vid", "pid", "serial_number",
            "manufacturer", "product", "interface",
        )

    @property
    def device(self) -> str:
        """The device's path, e.g. /dev/ttyUSB0."""
    @property
    def name(self) -> str:
        """The device's name, e.g. ttyUSB0."""
    @property
    def description(self) -> str:
        """The USB product (" - " and the interface when it has one), else the name."""
    @property
    def kind(self) -> str:
        """"usb", "serial", "pty" or "terminal"."""
    @property
    def by_id(self) -> Optional[str]:
        """The /dev/serial/by-id path that leads to it, or None."""
    @property
    def vid(self) -> Optional[int]:
        """The USB vendor id, or None."""
    @property
    def pid(self) -> Optional[int]:
        """The USB product id, or None."""
    @property
    def serial_number(self) -> Optional[str]:
        """The USB serial number string, or None."""
    @property
    def manufacturer(self) -> Optional[str]:
        """The USB manufacturer string, or None."""
    @property
    def product(self) -> Optional[str]:
        """The USB product string, or None."""
    @property
    def interface(self) -> Optional[str]:
        """The USB interface string, or None."""
    @property
    def target(self) -> Optional[str]:
        """The device a path given to ports() leads to (a link, as socat
        makes), or None.  An attribute only: not one of the tuple's items."""

def ports(*paths: StrOrBytesPath) -> list[PortInfo]:
    """This machine's serial ports in name order: ttyUSB and ttyACM with a
    driver, and ttyS with a UART behind it, each with what sysfs knows of
    it, then each terminal in paths (a pseudo-terminal as kind "pty").
    OSError for a path that is missing or no terminal (errno ENOTTY,
    strerror "not a terminal").  The same listing as
    `framelink ports --json PATH...`."""

def wait(links: Iterable["Link"], timeout: Optional[float] = None) -> list["Link"]:
    """Wait on many links from one thread until one or more are ready: the
    links whose receive() would not wait (a message is queued, the line is
    lost, or the link was closed meanwhile), in the order given, each once;
    [] when timeout seconds pass first (None: for ever, 0: only look).  No
    message is taken.  While it waits this thread reads the lines nobody
    else reads, in one epoll set, so a message costs one wake-up and no thread in
    between.  Ctrl-C raises KeyboardInterrupt; a link closed already raises
    ValueError, as receive() on it does."""

async def async_wait(links: Iterable["Link"], timeout: Optional[float] = None) -> list["Link"]:
    """wait() awaited in the running asyncio loop, which watches each link's
    fileno() as areceive() does: the ready links in the order given, or []
    when timeout seconds pass first (None: no limit).  A cancelled
    async_wait has taken nothing."""

@final
class Damage:
    """What a cable does to the frames it finds on the line.

    Each rate is the share of frames given that kind of damage, one kind a
    frame: `flip` turns one bit of bytes 2 to 239 over (the frame fails its
    CRC), `lose` drops the frame, `repeat` sends it twice, `cut` sends only
    its first 2 to 239 bytes, `garbage` puts 1 to 400 random bytes before it (one
    noise in four with a false header, 0x55 0xAA, in it).  Bytes outside frames pass untouched.  With `both_ways`
    False only what goes from a to b is damaged.  Raises ValueError for a
    rate outside 0 to 1 or rates that add up to more than 1.
    """

    def __new__(
        cls,
        flip: float = 0.0,
        lose: float = 0.0,
        repeat: float = 0.0,
        cut: float = 0.0,
        garbage: float = 0.0,
        both_ways: bool = True,
    ) -> "Damage": ...
    @property
    def flip(self) -> float:
        """Share of frames with one bit turned over."""
    @property
    def lose(self) -> float:
        """Share of frames not passed on."""
    @property
    def repeat(self) -> float:
        """Share of frames passed on twice."""
    @property
    def cut(self) -> float:
        """Share of frames cut short."""
    @property
    def garbage(self) -> float:
        """Share of frames given 1 to 400 bytes of noise before them."""
    @property
    def both_ways(self) -> bool:
        """Damage b -> a too (else only a -> b)."""
    def apply(self, data: ReadableBuffer, seed: int, *, first_frame: int = 0, b_to_a: bool = False) -> bytes:
        """What a cable with this damage and `seed` passes on for `data`
        written whole at a (at b with `b_to_a`), taken as the stream from
        its `first_frame`-th frame on; `data` starts outside a frame.  The
        same bytes the cable gives: for the expected side of a test."""

@final
class CableStats(structseq[int], tuple[int, int, int, int, int, int, int, int, int]):
    """What a cable did, as cable.stats gives it: a snapshot, read-only."""

    if sys.version_info >= (3, 10):
        __match_args__: Final = (
            "bytes_a_to_b", "bytes_b_to_a", "frames_a_to_b", "frames_b_to_a",
            "flipped", "lost", "repeated", "cut", "garbage",
        )

    @property
    def bytes_a_to_b(self) -> int:
        """Bytes written at a, relayed towards b."""
    @property
    def bytes_b_to_a(self) -> int:
        """Bytes written at b, relayed towards a."""
    @property
    def frames_a_to_b(self) -> int:
        """Frames found on the way from a to b."""
    @property
    def frames_b_to_a(self) -> int:
        """Frames found on the way from b to a."""
    @property
    def flipped(self) -> int:
        """Frames with one bit turned over."""
    @property
    def lost(self) -> int:
        """Frames not passed on."""
    @property
    def repeated(self) -> int:
        """Frames passed on twice."""
    @property
    def cut(self) -> int:
        """Frames cut short."""
    @property
    def garbage(self) -> int:
        """Frames given noise before them."""

@final
class Cable:
    """A virtual null-modem cable, made by cable(): two pseudo-terminals at
    the paths `a` and `b` with a relay between them.  A context manager."""

    @property
    def a(self) -> str:
        """The path of one end (a symlink to a pseudo-terminal)."""
    @property
    def b(self) -> str:
        """The path of the other end."""
    @property
    def damage(self) -> Optional[Damage]:
        """The Damage the cable does, or None for a clean one."""
    @property
    def seed(self) -> int:
        """The seed every draw is made from: pass it again to repeat a run."""
    @property
    def closed(self) -> bool:
        """True once close() has run."""
    @property
    def stats(self) -> CableStats:
        """A snapshot of what the cable did; readable after close too."""
    def close(self) -> None:
        """Stop the relay and remove the paths; a program with an end open
        sees the line hang up.  Calling it again does nothing."""
    def __enter__(self) -> "Cable": ...
    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc_value: Optional[BaseException],
        traceback: Optional[TracebackType],
        /,
    ) -> None: ...

def cable(
    damage: Optional[Damage] = None,
    *,
    seed: Optional[int] = None,
    dir: Optional[StrOrBytesPath] = None,
) -> Cable:
    """A virtual null-modem cable made in this process, with no socat: two
    pseudo-terminals whose paths are `.a` and `.b`, and a relay between them
    on a thread of its own (the interpreter lock released).  Any program can
    open the paths: a Link, the module functions, msgprobe, hexlog, pyserial.

    `damage` damages the frames the relay finds on the line (found by their
    header and length).  Every draw comes from `seed` (drawn at random when
    None; `.seed` tells it) and the frame's place in its direction's stream,
    never from timing: the same bytes with the same seed give the same line.
    The paths are symlinks in a private temporary folder (or in `dir`, which
    must exist) that close() removes.
    """

@final
class LinkStats(
    structseq[int],
    tuple[int, int, int, int, int, int, int, int, int, int, int, int, int, int, int, int, int],
):
    """The counters of a Link, as link.stats gives them: a snapshot, read-only."""

    _fields: ClassVar[tuple[str, ...]]
    def _asdict(self) -> dict[str, int]:
        """A new dict of the counters by name, in their order."""
    if sys.version_info >= (3, 10):
        __match_args__: Final = (
            "messages_received", "frames_received", "crc_errors", "sequence_breaks",
            "invalid_lengths", "oversize_messages", "messages_dropped", "ambiguous_drops",
            "bytes_discarded", "queue_overflows", "messages_sent", "frames_sent",
            "write_errors", "reconnects", "repeated_frames", "stray_frames", "message_crc_errors",
        )

    @property
    def messages_received(self) -> int:
        """Messages delivered to the queue."""
    @property
    def frames_received(self) -> int:
        """Frames that passed their CRC."""
    @property
    def crc_errors(self) -> int:
        """Frames whose CRC failed."""
    @property
    def sequence_breaks(self) -> int:
        """Messages dropped for a gap in the frames' seq."""
    @property
    def invalid_lengths(self) -> int:
        """Messages dropped for a frame whose len is above 232."""
    @property
    def oversize_messages(self) -> int:
        """Messages dropped for being longer than max_message."""
    @property
    def messages_dropped(self) -> int:
        """Messages dropped, for any cause."""
    @property
    def ambiguous_drops(self) -> int:
        """Messages dropped because a break left their frames ambiguous."""
    @property
    def bytes_discarded(self) -> int:
        """Bytes thrown away outside frames."""
    @property
    def queue_overflows(self) -> int:
        """Messages dropped because the queue was full."""
    @property
    def messages_sent(self) -> int:
        """Messages sent whole."""
    @property
    def frames_sent(self) -> int:
        """Frames written."""
    @property
    def write_errors(self) -> int:
        """Writes that failed."""
    @property
    def reconnects(self) -> int:
        """Times the line came back after it was lost."""
    @property
    def repeated_frames(self) -> int:
        """Frames skipped for repeating the frame before them."""
    @property
    def stray_frames(self) -> int:
        """Frames that neither start nor continue a message."""
    @property
    def message_crc_errors(self) -> int:
        """Messages dropped for a failed message CRC."""
    # The console's counters are attributes, not items of the tuple.
    @property
    def console_bytes(self) -> int:
        """Bytes of the line outside frames, kept for read_console."""
    @property
    def console_overflows(self) -> int:
        """Console bytes dropped, the oldest first, for want of room."""

@disjoint_base
class Link:
    """One framed link over the serial device at path `device`, with its own
    receive thread and queue of messages (up to `queue_size`, 1024 by default, wait).

    `device` may also name a port served on another host (by ser2net):
    "socket://HOST:PORT" is raw TCP, where the server sets the line, so
    `baudrate` and every other line setting are refused with ValueError;
    "rfc2217://HOST:PORT" is Telnet with RFC 2217, which sets `baudrate`,
    the character format and flow control on the remote port (one flow
    control at most), and DTR and RTS only where given.  `exclusive` has no meaning for
    them; `connect_timeout` (seconds) bounds each connection attempt, the
    first and every reconnect.  A server that closes, resets or dies is a
    lost line, like an unplugged adapter.

    `frame_interval` is the pause after each frame sent, in seconds (0
    allowed); `max_message` the longest message taken or sent (0 to 59391
    bytes); `trace` says where the trace lines go: False nowhere, True to
    file descriptor 1, a logging.Logger as DEBUG records of it (the line as
    the record's argument), a callable called with each line (a str, no
    line break); a Logger's or a callable's lines are delivered on a trace
    thread of the link's own, outside every link lock and with the
    interpreter lock taken there, so a slow handler never holds up
    reception (past a 1 MiB backlog lines are left out and counted in a
    "Trace backlog full, N lines dropped!" line; a handler that raises is
    reported through sys.unraisablehook); `exclusive`
    locks the device against a second exclusive open (OSError EBUSY);
    `reconnect` reopens the path when the line comes back after it was lost
    (a URL: connects again every 0.5 s);
    `write_timeout` is how long, in seconds, a write may wait for a line
    that takes nothing before send() raises TimeoutError (None: for ever;
    close() ends the wait at once either way); `queue_size` is how many
    received messages may wait (1 to 1048576); `when_full` what a full queue
    does: "wait" stops reading the line until a message is taken, so the
    line's flow control (a pseudo-terminal, USB, RTS/CTS with `rtscts`) holds the sender
    back and nothing is lost, "drop" drops the message and counts it in
    stats.queue_overflows;
    `message_crc`, for a peer that uses it too, appends the CRC-32 of each
    message inside it and checks and strips it on the way in, dropping a
    message that fails (`max_message` counts the message without it);
    `console` keeps the bytes of the line that are not frames (a board's
    boot banner, its log lines) for read_console(), the newest
    `console_size` of them (1 to 1073741824; stats.console_overflows counts
    the bytes dropped).

    The line, with pyserial's names and values: `baudrate` is any rate from
    1 bit per second up (a rate without a termios name goes through the
    driver's own divisor); `bytesize` 5 to 8; `parity` "N", "E", "O", "M" or
    "S"; `stopbits` 1, 1.5 (with 5 data bits) or 2; `rtscts` and `xonxoff`
    switch hardware and software flow control on.  `dtr` and `rts` set the
    modem lines at open; None leaves them as the driver sets them.  A device
    that doesn't take a setting raises OSError (EINVAL) naming it: a
    pseudo-terminal holds only 8 data bits without parity, and has no modem
    lines (OSError ENOTTY).

    Raises OSError(errno, strerror, device) when the device can't be opened
    (FileNotFoundError, PermissionError, ...; ENOTTY for a file that is not a
    terminal, EBUSY for one held exclusively), ValueError for an unsupported
    baud rate, an option out of range, a malformed URL, an unknown scheme or
    a known one with its "://" mistyped ("socket//HOST:PORT"),
    TypeError for an option of the wrong type.  A connection that fails
    raises ConnectionError with the URL in its message:
    ConnectionRefusedError for a refused port, ConnectionError itself for a
    timeout, an unreachable host, a name that doesn't resolve, or an RFC 2217
    server that refuses the options or the rate.  After close() every method raises ValueError; in a process
    forked from the one that opened the link every method raises OSError.
    """

    def __new__(
        cls,
        device: StrOrBytesPath,
        *,
        baudrate: int = 115200,
        frame_interval: float = 0.08,
        max_message: int = 8192,
        trace: Union[bool, logging.Logger, Callable[[str], object]] = False,
        exclusive: bool = True,
        reconnect: bool = False,
        write_timeout: Optional[float] = 2.0,
        queue_size: int = 1024,
        when_full: Literal["wait", "drop"] = "wait",
        connect_timeout: float = 5.0,
        message_crc: bool = False,
        bytesize: Literal[5, 6, 7, 8] = 8,
        parity: Literal["N", "E", "O", "M", "S"] = "N",
        stopbits: float = 1,
        rtscts: bool = False,
        xonxoff: bool = False,
        dtr: Optional[bool] = None,
        rts: Optional[bool] = None,
        console: bool = False,
        console_size: int = 65536,
    ) -> "Link": ...
    def send(self, data: Union[str, ReadableBuffer], /) -> None:
        """Send data (a str, as its UTF-8 bytes, or any bytes-like object) as
        one message and return once its last frame and pause are done.

        The interpreter lock is released meanwhile; concurrent sends go out
        whole.  Ctrl-C on the main thread stops the send between two frames
        (those written stay sent).  Raises ValueError for a message longer
        than max_message, ConnectionError once the line is lost (with
        reconnect: while it is down; errno ENOENT and "the device is gone"
        once a reopen has found nothing at the path), TimeoutError (errno
        ETIMEDOUT, "the other end is not reading") when the line takes
        nothing for write_timeout seconds, OSError when a write fails.
        """
    def receive(self, timeout: Optional[float] = None) -> Optional[bytes]:
        """The oldest message as bytes.

        Waits up to `timeout` seconds for one (None: for as long as the link
        is open; 0: only look) and returns None when the timeout passes
        first, or when another thread closes the link meanwhile (within 0.1
        s).  Each message goes to exactly one caller, in order.  Once the
        line is lost (without reconnect) the queued messages still come out,
        then ConnectionError is raised.
        """
    def receive_with_time(self, timeout: Optional[float] = None) -> Optional[tuple[bytes, float]]:
        """receive(), with the message's arrival time: (message, time), where
        time is time.time() when the message's last frame was read from the
        line, kept with the message while it waited in the queue (not when
        it was taken).  None, and raises, as receive()."""
    def request(self, data: Union[str, ReadableBuffer], /, timeout: Optional[float] = None) -> Optional[bytes]:
        """A request and its reply in one call: reset_input() (what waited
        before, a boot message or a late reply, is dropped, counted as
        nothing lost), send(data), then receive(timeout).  The reply, or
        None when `timeout` seconds pass first (None: no limit).  Raises as
        send() and receive() do."""
    async def areceive(self, timeout: Optional[float] = None) -> Optional[bytes]:
        """receive() for asyncio: awaits a message in the running loop, which
        watches fileno(); no thread is started.  None when the timeout passes
        first or the link is closed meanwhile."""
    async def areceive_with_time(self, timeout: Optional[float] = None) -> Optional[tuple[bytes, float]]:
        """receive_with_time() for asyncio, awaited as areceive() awaits."""
    async def arequest(self, data: Union[str, ReadableBuffer], /,
                       timeout: Optional[float] = None) -> Optional[bytes]:
        """request() for asyncio: the reset and the send run in a thread of
        the running loop's default executor, then the reply is awaited as
        areceive() awaits it."""
    async def asend(self, data: Union[str, ReadableBuffer], /) -> None:
        """send() for asyncio: the frames go out from a thread of the running
        loop's default executor while the loop goes on.  Raises what send()
        raises.  Cancelling it stops the wait, not the message, which still
        goes out whole."""
    def __aiter__(self) -> "Link": ...
    async def __anext__(self) -> bytes:
        """areceive() for async for: the iteration ends when the link is
        closed while it waits; ValueError when it was closed before."""
    def read_console(self, timeout: Optional[float] = None) -> bytes:
        """The bytes of the line outside frames that have come so far, in
        arrival order: text before, between and after the frames, and the
        bytes of a frame that failed its CRC.

        Waits up to `timeout` seconds for at least one (None: for as long as
        the link is open; 0: only look) and returns b"" when none came, or
        when another thread closes the link meanwhile.  Once the line is lost
        (without reconnect) the bytes kept still come out, then
        ConnectionError is raised.  ValueError unless the link was opened
        with console=True.
        """
    async def aread_console(self, timeout: Optional[float] = None) -> bytes:
        """read_console() for asyncio: awaits console bytes in the running
        loop, which watches console_fileno(); no thread is started.  b""
        when the timeout passes first or the link is closed meanwhile."""
    def console_fileno(self) -> int:
        """A descriptor readable while console bytes wait, and for good once
        the link is closed or its line lost.  Don't read it or close it."""
    def fileno(self) -> int:
        """A descriptor readable while at least one message waits, and for
        good once the link is closed or its line lost: for select, selectors
        and event loops.  Don't read it or close it."""
    def reset_input(self) -> None:
        """Drop every queued message and every received byte not yet taken
        (the line's input buffer and a message half received), counting none
        of them as lost; what arrives afterwards is taken as on a fresh
        line.  For a request whose reply must not be an old one."""
    def close(self) -> None:
        """Stop the receive thread and close the port.  Waiting receive()
        calls return None.  Calling it again does nothing."""
    @property
    def closed(self) -> bool:
        """True once close() has been called."""
    @property
    def device(self) -> str:
        """The path or URL the link was opened with."""
    @property
    def baudrate(self) -> Optional[int]:
        """The line's speed in bits per second; None for socket://, whose
        server sets it.

        Setting it changes the line at once and the link goes on (bytes in
        flight at the change are the caller's business, as with pyserial); a
        reconnect reopens at it.  The same holds for bytesize, parity,
        stopbits, rtscts and xonxoff.  A value out of range raises
        ValueError; one the line refuses raises OSError naming it, and the
        link keeps its settings; socket:// raises ValueError."""
    @baudrate.setter
    def baudrate(self, value: int) -> None: ...
    @property
    def bytesize(self) -> Optional[int]:
        """Data bits a character, 5 to 8; None for socket://."""
    @bytesize.setter
    def bytesize(self, value: int) -> None: ...
    @property
    def parity(self) -> Optional[str]:
        """"N", "E", "O", "M" or "S"; None for socket://."""
    @parity.setter
    def parity(self, value: str) -> None: ...
    @property
    def stopbits(self) -> Optional[float]:
        """1, 1.5 or 2; None for socket://."""
    @stopbits.setter
    def stopbits(self, value: float) -> None: ...
    @property
    def rtscts(self) -> Optional[bool]:
        """Hardware (RTS/CTS) flow control; None for socket://."""
    @rtscts.setter
    def rtscts(self, value: bool) -> None: ...
    @property
    def xonxoff(self) -> Optional[bool]:
        """Software (XON/XOFF) flow control; None for socket://."""
    @xonxoff.setter
    def xonxoff(self, value: bool) -> None: ...
    @property
    def dtr(self) -> Optional[bool]:
        """DTR as last set (at open or since), None while never set.  Setting
        it raises or drops the line at once and at every reopen; a device
        without modem lines raises OSError ENOTTY and the link stays usable."""
    @dtr.setter
    def dtr(self, value: bool) -> None: ...
    @property
    def rts(self) -> Optional[bool]:
        """RTS, as dtr."""
    @rts.setter
    def rts(self, value: bool) -> None: ...
    @property
    def cts(self) -> bool:
        """True while the peer holds CTS up (read from the line; over
        rfc2217:// the server's NOTIFY-MODEMSTATE).  OSError ENOTTY for a
        device without modem lines."""
    @property
    def dsr(self) -> bool:
        """DSR, as cts."""
    @property
    def ri(self) -> bool:
        """The ring indicator, as cts."""
    @property
    def cd(self) -> bool:
        """Carrier detect, as cts."""
    @property
    def break_condition(self) -> bool:
        """True holds the line in a break (output at space) until set
        False."""
    @break_condition.setter
    def break_condition(self, value: bool) -> None: ...
    def send_break(self, duration: float = 0.25) -> None:
        """Hold the line in a break for duration seconds (0 to 60), then end
        it; returns when it has ended."""
    @property
    def connected(self) -> bool:
        """True while the line is up: False once closed, once the line is
        lost, and while a reconnecting link waits for its line to come back
        (repr() then says "open, line down")."""
    @property
    def stats(self) -> LinkStats:
        """A snapshot of the link's counters; readable after close too."""
    def __iter__(self) -> Iterator[bytes]: ...
    def __next__(self) -> bytes:
        """receive(); the iteration ends (StopIteration) when the link is
        closed while it waits; ValueError when it was closed before."""
    def __enter__(self) -> "Link": ...
    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc_value: Optional[BaseException],
        traceback: Optional[TracebackType],
        /,
    ) -> None: ...
