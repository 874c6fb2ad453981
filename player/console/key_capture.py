# The D key of the physical keyboard, grabbed on the X display for the player's local console.
# Run by the player as: python3 -c <this text> <seconds left>. Prints "ready" once the grab is in
# place and "open" when D is pressed (status 0); no display, no key code, a grab another client
# holds or the time running out end with status 2. Only the standard library and libX11.
import ctypes
import math
import os
import select
import sys
import time

KEY_PRESS = 2
GRAB_MODE_ASYNC = 1
CURRENT_TIME = 0
XK_d = 0x64
# No modifier, Shift, Caps Lock, Num Lock (Mod2) and their combinations; never Control or Alt,
# so Ctrl+D and Alt+D keep reaching the window that has the focus.
MASKS = (0, 1, 2, 3, 16, 17, 18, 19)


class XKeyEvent(ctypes.Structure):
    _fields_ = [
        ("type", ctypes.c_int),
        ("serial", ctypes.c_ulong),
        ("send_event", ctypes.c_int),
        ("display", ctypes.c_void_p),
        ("window", ctypes.c_ulong),
        ("root", ctypes.c_ulong),
        ("subwindow", ctypes.c_ulong),
        ("time", ctypes.c_ulong),
        ("x", ctypes.c_int),
        ("y", ctypes.c_int),
        ("x_root", ctypes.c_int),
        ("y_root", ctypes.c_int),
        ("state", ctypes.c_uint),
        ("keycode", ctypes.c_uint),
        ("same_screen", ctypes.c_int),
    ]


class XEvent(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("xkey", XKeyEvent), ("pad", ctypes.c_long * 24)]


ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
IO_ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p)


def seconds_left(argv):
    try:
        seconds = float(argv[1])
    except (IndexError, ValueError):
        return 0.0
    if math.isnan(seconds):
        return 0.0
    return min(max(seconds, 0.0), 60.0)


def load_x11():
    x = ctypes.CDLL("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    x.XSetErrorHandler.restype = ctypes.c_void_p
    x.XSetErrorHandler.argtypes = [ERROR_HANDLER]
    x.XSetIOErrorHandler.restype = ctypes.c_void_p
    x.XSetIOErrorHandler.argtypes = [IO_ERROR_HANDLER]
    x.XKeysymToKeycode.restype = ctypes.c_ubyte
    x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x.XDefaultRootWindow.restype = ctypes.c_ulong
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x.XGrabKey.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int,
                           ctypes.c_int, ctypes.c_int]
    x.XUngrabKey.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_uint, ctypes.c_ulong]
    x.XUngrabKeyboard.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x.XPending.argtypes = [ctypes.c_void_p]
    x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.POINTER(XEvent)]
    x.XConnectionNumber.argtypes = [ctypes.c_void_p]
    return x


def capture(x, display, seconds):
    deadline = time.monotonic() + seconds
    errors = []

    @ERROR_HANDLER
    def on_error(_display, _event):
        errors.append(1)
        return 0

    x.XSetErrorHandler(on_error)
    keycode = x.XKeysymToKeycode(display, XK_d)
    if keycode == 0:
        return 2
    root = x.XDefaultRootWindow(display)
    for mask in MASKS:
        x.XGrabKey(display, keycode, mask, root, 0, GRAB_MODE_ASYNC, GRAB_MODE_ASYNC)
    x.XSync(display, 0)
    if errors:
        return 2
    print("ready", flush=True)

    fd = x.XConnectionNumber(display)
    event = XEvent()
    while True:
        while x.XPending(display):
            x.XNextEvent(display, ctypes.byref(event))
            key = event.xkey
            # A synthetic event (XSendEvent from any client) is not a person at the keyboard.
            if event.type == KEY_PRESS and not key.send_event and key.keycode == keycode:
                for mask in MASKS:
                    x.XUngrabKey(display, keycode, mask, root)
                x.XUngrabKeyboard(display, CURRENT_TIME)
                x.XSync(display, 0)
                print("open", flush=True)
                return 0
        left = deadline - time.monotonic()
        if left <= 0:
            return 2
        select.select([fd], [], [], min(left, 0.25))


def main():
    seconds = seconds_left(sys.argv)
    try:
        x = load_x11()
    except (OSError, AttributeError):
        return 2

    # Xlib ends the process with status 1 when the server goes away; the player expects 2.
    @IO_ERROR_HANDLER
    def on_io_error(_display):
        os._exit(2)

    x.XSetIOErrorHandler(on_io_error)
    display = x.XOpenDisplay(None)
    if not display:
        return 2
    try:
        return capture(x, display, seconds)
    finally:
        x.XCloseDisplay(display)


sys.exit(main())
