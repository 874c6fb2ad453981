#!/usr/bin/python3
"""velkor's setup application, shipped as app/onboard.py.

  onboard.py --settings --root ROOT
      The player runs this before its first start. When the player already has a backend saved
      (an unattended install pre-seeded with `velkor -setup`), it ends at once with status 0,
      unless the player says why it wants the window: VELKOR_SETUP_REASON=configure or
      repair-connection (`velkor -configure`, `-repair-connection`), or data/pairing-failure.json
      left by a pairing request that failed. Otherwise it shows a full-screen setup window with
      three ways to connect the player: a dashboard address and a name (tried first, then saved;
      the player then shows a pairing code on every screen), a pairing code shown right here
      (`velkor -pair-connect`), or a one-use setup code from the dashboard
      (`velkor -enroll-stdin`). It saves the start-up preferences in data/startup.json.
      Status 0: start playback; 2: do not start.

  onboard.py --root ROOT --updating --update-id ID
      The update screen: follows data/update-progress.json and ends by itself once the record
      says the update attempt is over.

Only the standard library and tkinter (Debian's python3-tk); run with /usr/bin/python3.
"""
import argparse
import fcntl
import http.client
import json
import os
import queue
import re
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

GO_ON = 0
DO_NOT_START = 2

BG = "#0b2545"
FG = "#ffffff"
MUTED = "#9fb3c8"
ACCENT = "#f0642c"
TRACK = "#1d3a5f"
FIELD = "#ffffff"
ERROR = "#ff5c5c"
GOOD = "#7bd88f"
WARN = "#ffb020"
# The keyboard focus: a ring in a colour that no other control uses.
FOCUS = "#ffd166"

SETUP_CODE_PREFIX = "velkor1."
SETUP_CODE_LIMIT = 4096
NAME_LIMIT = 120
# The player's own words for a code that cannot be one, shown before it is even asked.
INCOMPLETE_CODE = "paste the complete setup code from Players → Add player"
BAD_NAME = "enter a player name of 1–120 characters"
# Lines of data/player.log begin with the local date and time.
LOG_STAMP = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")
# An update screen whose record has not changed for this long has lost its player: close it
# rather than cover the screens for good.
UPDATE_STALL_SECONDS = 600
UPDATE_CLOSE_DELAY_MS = 3000
SUCCESS_CLOSE_DELAY_MS = 2000

# Why the player opened the window although it has a backend saved.
SETUP_REASONS = ("configure", "repair-connection")
# Trying an address: a pairing poll for an id no dashboard has. A dashboard answers it with a
# JSON object (an error object, most likely) and nothing is created by asking.
PROBE_PATH = "/api/pairing/setup-check"
PROBE_SECONDS = 10
# Every step has a limit, beyond the player's own deadlines, so nothing waits for good.
STEP_SECONDS = {"probe": PROBE_SECONDS + 5, "address": 30, "enroll": 60, "pair": 30 * 60}
RETRY_SECONDS = 30


def say(text):
    """Everything the screen shows as a result also goes to the player's journal."""
    print("onboard: " + text, file=sys.stderr, flush=True)


def data_dir(root):
    return os.path.join(root, "data")


def read_json(path):
    try:
        with open(path, encoding="utf-8") as f:
            value = json.load(f)
    except (OSError, ValueError):
        return None
    return value


def saved_config(root):
    """backend, token, deviceId and name as saved; empty texts for what is not."""
    config = read_json(os.path.join(data_dir(root), "config.json"))
    config = config if isinstance(config, dict) else {}
    return {key: config[key] if isinstance(config.get(key), str) else ""
            for key in ("backend", "token", "deviceId", "name")}


def saved_backend(root):
    return saved_config(root)["backend"]


def pairing_failure(root):
    """The player's record of a pairing request that failed, or None."""
    record = read_json(os.path.join(data_dir(root), "pairing-failure.json"))
    if isinstance(record, dict) and isinstance(record.get("backend"), str) and isinstance(record.get("error"), str):
        return record
    return None


def startup_preferences(root):
    """autoRun and autoUpdate as saved, or both on for a new player."""
    saved = read_json(os.path.join(data_dir(root), "startup.json"))
    prefs = {"autoRun": True, "autoUpdate": True}
    if isinstance(saved, dict):
        for key in prefs:
            if isinstance(saved.get(key), bool):
                prefs[key] = saved[key]
    return prefs


def atomic_json(path, value):
    """Replaces `path` with indented JSON, mode 0600, never leaving a half-written file."""
    directory = os.path.dirname(path)
    os.makedirs(directory, mode=0o700, exist_ok=True)
    fd, tmp = tempfile.mkstemp(dir=directory, prefix="." + os.path.basename(path) + ".")
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            json.dump(value, f, indent=2, ensure_ascii=False)
            f.write("\n")
            f.flush()
            os.fsync(f.fileno())
        os.rename(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise
    dfd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(dfd)
    finally:
        os.close(dfd)


def window_lock(root):
    """Holds data/setup-window.lock for the life of the process; None when another copy has it.

    The file is never deleted: a lock on a file that may vanish is no lock.
    """
    directory = data_dir(root)
    os.makedirs(directory, mode=0o700, exist_ok=True)
    fd = os.open(os.path.join(directory, "setup-window.lock"), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        return None
    return fd


def check_name(name):
    name = name.strip()
    if not 1 <= len(name) <= NAME_LIMIT:
        return None
    return name


def check_setup_code(text):
    code = text.strip()
    if len(code) > SETUP_CODE_LIMIT or not code.startswith(SETUP_CODE_PREFIX):
        return None
    return code


HOST_NAME = re.compile(r"^[a-z0-9]([a-z0-9-]*[a-z0-9])?(\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)*\.?$")


def tidy_address(text):
    """(origin, None) for what a person typed or pasted, or (None, the reason it is no address).

    Pasting over the prefilled "https://" doubles it, and a copied address often carries a
    path or a trailing slash: those are tidied away. Plain http is refused, as the player would.
    """
    rest = "".join(text.split())
    schemes = []
    while True:
        match = re.match(r"(?i)([a-z][a-z0-9+.-]*)://", rest)
        if not match:
            break
        schemes.append(match.group(1).lower())
        rest = rest[match.end():]
    if not rest:
        return None, "enter the dashboard address"
    if schemes and schemes[-1] != "https":
        return None, "the dashboard address must begin with https:// (the player connects only over HTTPS)"
    hostport = re.split(r"[/?#]", rest, maxsplit=1)[0]
    if "@" in hostport:
        return None, "remove the user name from the address: the address is only https:// and the dashboard's name"
    if hostport.startswith("["):
        close = hostport.find("]")
        host, port = (hostport[:close + 1], hostport[close + 1:]) if close > 0 else (hostport, "")
        valid_host = close > 0
    else:
        host, _, port = hostport.partition(":")
        port = ":" + port if _ else ""
        host = host.lower()
        valid_host = bool(HOST_NAME.match(host))
    if not valid_host:
        return None, "check the address: %s is not a dashboard's name" % (host or hostport or "it")
    if port:
        digits = port[1:]
        if not digits.isdigit() or not 1 <= int(digits) <= 65535:
            return None, "the port %s in the address is wrong: a port is a number from 1 to 65535" % (digits or "(empty)")
        port = ":" + str(int(digits))
    return "https://" + host.rstrip(".") + port, None


class Problem(Exception):
    """A step that failed: a sentence for the person and the detail behind it."""

    def __init__(self, sentence, detail=""):
        super().__init__(sentence)
        self.sentence = sentence
        self.detail = detail


def try_dashboard(origin):
    """Nothing when `origin` answers as a dashboard; otherwise raises Problem saying why not.

    Certificates are checked against the system's trust store, as the player checks them.
    """
    where = origin[len("https://"):]
    host = where.rsplit(":", 1)[0] if not where.endswith("]") and ":" in where.lstrip("[").split("]")[-1] else where
    port = int(where.rsplit(":", 1)[1]) if host != where else 443
    host = host.strip("[]")
    connection = http.client.HTTPSConnection(host, port, timeout=PROBE_SECONDS, context=ssl.create_default_context())
    try:
        connection.request("GET", PROBE_PATH, headers={"User-Agent": "velkor-setup", "Accept": "application/json"})
        response = connection.getresponse()
        body = response.read(65536)
    except socket.gaierror as e:
        if e.errno in (socket.EAI_NONAME, getattr(socket, "EAI_NODATA", socket.EAI_NONAME)):
            raise Problem("The name %s was not found. Check the address for typing mistakes." % host, str(e))
        raise Problem("The name %s could not be looked up. Check this PC's network connection." % host, str(e))
    except ssl.SSLCertVerificationError as e:
        # The sentence carries the reason already; the rest of the text is OpenSSL's source line.
        raise Problem("The dashboard's certificate is not trusted by this PC: %s. Check the address, or install "
                      "the dashboard's certificate authority on this PC." % (e.verify_message or "verification failed"))
    except ConnectionRefusedError as e:
        raise Problem("Nothing answers at %s. Check the address and its port; if the dashboard is not up yet, "
                      "save anyway." % where, str(e))
    except (socket.timeout, TimeoutError) as e:
        raise Problem("No answer from %s within %d seconds. Check the address and the network; if the dashboard "
                      "is not up yet, save anyway." % (where, PROBE_SECONDS), str(e) or "timed out")
    except ssl.SSLError as e:
        raise Problem("%s does not answer as an HTTPS dashboard. Check the address and its port." % where, str(e))
    except (OSError, http.client.HTTPException) as e:
        raise Problem("%s cannot be reached. Check the address and this PC's network connection." % where,
                      str(e) or type(e).__name__)
    finally:
        connection.close()
    try:
        answer = json.loads(body.decode("utf-8"))
    except ValueError:
        answer = None
    if isinstance(answer, dict):
        return
    kind = (response.getheader("Content-Type") or "no content type").split(";")[0]
    if response.status in (502, 503, 504):
        raise Problem("%s answers, but its dashboard is not up (HTTP %d). Try again later, or save anyway."
                      % (where, response.status), "HTTP %d, %s" % (response.status, kind))
    raise Problem("%s answers, but it is not a velkor dashboard. Check the address." % where,
                  "HTTP %d, %s" % (response.status, kind))


# The player's error texts, each with the sentence a person reads first; the text itself follows
# as the detail. The first pattern that matches decides.
PLAIN_WORDS = [
    (r"Stop the player before setup",
     "The player is running. Stop it first (sudo systemctl stop velkor), then try again."),
    (r"already connected",
     "This player is already connected. Manage it from the dashboard, or pair it again from here."),
    (r"deadline exceeded|timed? ?out|timeout",
     "The dashboard did not answer in time. Check the network and the address, then try again."),
    (r"certificate|x509|verify failed|\bSSL\b|\bTLS\b",
     "The dashboard's certificate is not trusted by this PC. Check the address; a dashboard with its own "
     "certificate authority needs that authority installed on this PC."),
    (r"resolve|not known|no such host|name or service|not found.*host",
     "The dashboard's name was not found. Check the address for typing mistakes."),
    (r"refused", "Nothing answers at the dashboard's address. Check the address and its port."),
    (r"backend HTTP 40[13]", "The dashboard refused this. Check that the code or address is the current one, "
                             "or ask for a new code on the dashboard."),
    (r"backend HTTP 404", "The dashboard does not know this request. Check the address, or get a new code."),
    (r"backend HTTP 410", "The code has expired. Get a new one and try again."),
    (r"backend HTTP 5\d\d", "The dashboard had a problem. Try again in a minute."),
    (r"backend HTTP \d+", "The dashboard answered with an error. Check the address and try again."),
    (r"backend connection failed|cannot reach",
     "The dashboard cannot be reached. Check the network and the address, then try again."),
    (r"HTTPS origin", "The address must be the dashboard's https:// address, like https://dashboard.example.com. "
                      "Check the address."),
    (r"code expired|pairing expired", "The code expired before it was approved. Show a new code and enter it "
                                      "on the dashboard."),
    (r"invalid setup code|paste the complete", "This is not a complete setup code. Copy it again from Players → "
                                               "Add player and paste all of it."),
    (r"invalid pairing code|invalid player credentials",
     "The dashboard's answer was not understood. Check that the address is a velkor dashboard."),
    (r"player name", "Enter a player name of 1 to 120 characters."),
]


def plain(text):
    """A Problem for one of the player's error texts."""
    text = text.strip()
    for pattern, sentence in PLAIN_WORDS:
        if re.search(pattern, text, re.IGNORECASE):
            return Problem(sentence, text)
    return Problem("Setup did not work. Check the address and the network, then try again.", text)


def log_size(root):
    try:
        return os.path.getsize(os.path.join(data_dir(root), "player.log"))
    except OSError:
        return 0


def log_lines_since(root, offset):
    """The player's log lines written after `offset`, without their time stamps."""
    try:
        with open(os.path.join(data_dir(root), "player.log"), "rb") as f:
            f.seek(offset)
            text = f.read(65536).decode("utf-8", "replace")
    except OSError:
        return []
    return [LOG_STAMP.sub("", line) for line in text.splitlines() if line.strip()]


def human_bytes(n):
    if n < 1000 * 1000:
        return "%.0f kB" % (n / 1000)
    if n < 1000 * 1000 * 1000:
        return "%.1f MB" % (n / 1e6)
    return "%.2f GB" % (n / 1e9)


def font_set(w, h):
    """Fonts sized in pixels (negative Tk sizes), from the screen's height, or its width when
    the screen stands upright: the X server's DPI setting must not change the layout."""
    unit = max(0.6, min(w / 1280, h / 720))
    px = lambda n: -max(8, int(n * unit))
    return unit, {
        "title": ("DejaVu Sans", px(34), "bold"),
        "text": ("DejaVu Sans", px(19)),
        "field": ("DejaVu Sans", px(21)),
        "button": ("DejaVu Sans", px(20), "bold"),
        "code": ("DejaVu Sans Mono", px(84), "bold"),
        "small": ("DejaVu Sans", px(15)),
    }


class StateFile:
    """Writes what the window shows to a file named by VELKOR_SETUP_STATE, for tests."""

    def __init__(self):
        self.path = os.environ.get("VELKOR_SETUP_STATE", "")
        self.last = None

    def write(self, value):
        if not self.path:
            return
        text = json.dumps(value, ensure_ascii=False, sort_keys=True)
        if text != self.last:
            self.last = text
            try:
                atomic_json(self.path, value)
            except OSError:
                pass


def layout_problems(win):
    """Texts cut off by the space they were given, and pairs of controls drawn over each other."""
    shown = [w for w in win.winfo_children() if w.winfo_ismapped()]
    clipped, overlaps = [], []
    boxes = []
    for w in shown:
        text = w.cget("text") if "text" in w.keys() else ""
        if text and w.winfo_reqwidth() > w.winfo_width() + 1:
            clipped.append(text)
        if text and w.winfo_reqheight() > w.winfo_height() + 1:
            clipped.append(text)
        box = (w.winfo_x(), w.winfo_y(), w.winfo_x() + w.winfo_width(), w.winfo_y() + w.winfo_height())
        if box[0] < 0 or box[1] < 0 or box[2] > win.winfo_width() or box[3] > win.winfo_height():
            clipped.append(text or w.winfo_class())
        boxes.append((text or w.winfo_class(), box))
    for i, (a, p) in enumerate(boxes):
        for b, q in boxes[i + 1:]:
            if p[0] < q[2] and q[0] < p[2] and p[1] < q[3] and q[1] < p[3]:
                overlaps.append([a, b])
    return clipped, overlaps


class Player:
    """The player executable of this installation, run for one setup step at a time."""

    def __init__(self, root):
        self.root = root
        self.path = os.path.join(root, "app", "velkor")
        self.process = None

    def missing(self):
        if os.access(self.path, os.X_OK):
            return None
        return "the player program is missing: " + self.path

    def start(self, args, stdin_text=None):
        self.process = subprocess.Popen(
            [self.path, "-root", self.root] + args,
            stdin=subprocess.PIPE if stdin_text is not None else subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        return self.process

    def stop(self):
        process = self.process
        self.process = None
        if process is None or process.poll() is not None:
            return
        process.terminate()
        try:
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def place(widget, relx, rely, anchor="center", **kw):
    widget.place(relx=relx, rely=rely, anchor=anchor, **kw)


class SetupWindow:
    """The three ways to connect, on one full-screen window.

    Widgets sit at fixed fractions of the screen, so the layout is the same on every screen size.
    One step (trying an address, saving, pairing, enrolling) runs at a time; leaving its page
    cancels it, and a result that comes back from a cancelled step is dropped.
    """

    def __init__(self, tk, root_dir, reason="", failure=None):
        self.tk = tk
        self.root_dir = root_dir
        self.player = Player(root_dir)
        self.config = saved_config(root_dir)
        self.reason = reason
        self.failure = failure
        self.exit_code = DO_NOT_START
        self.results = queue.Queue()
        self.busy = False
        self.step = None
        self.deadline = 0.0
        self.pairing = False
        self.attempt = 0
        self.page_widgets = []
        self.page = ""
        self.submit = None
        self.back = None
        self.unsure = None  # the address that failed its try, offered to be saved anyway
        self.countdown = None
        self.state_file = StateFile()
        self.lasting = []  # the controls on every page, after the page's own in the Tab order
        self.first_focus = None

        self.win = tk.Tk()
        self.win.title("velkor setup")
        self.win.configure(bg=BG)
        w, h = self.win.winfo_screenwidth(), self.win.winfo_screenheight()
        self.win.geometry("%dx%d+0+0" % (w, h))
        try:
            self.win.attributes("-fullscreen", True)
        except tk.TclError:
            pass
        self.win.protocol("WM_DELETE_WINDOW", self.close)
        self.scale, self.fonts = font_set(w, h)
        self.ring = max(3, int(4 * self.scale))

        # What a person typed stays while they move between the pages.
        self.backend_text = tk.StringVar(value=self.config["backend"])
        self.name_text = tk.StringVar(value=self.config["name"] or socket.gethostname())
        self.code_text = ""

        self.title = self.label("Connect this player", 0.5, 0.08, font=self.fonts["title"], keep=True)
        self.subtitle = self.label(self.intro(), 0.5, 0.125, anchor="n", fg=MUTED, keep=True, wraplength=int(w * 0.9))
        self.status = self.label("", 0.5, 0.655, anchor="n", wraplength=int(w * 0.8), keep=True)

        prefs = startup_preferences(root_dir)
        self.auto_run = tk.BooleanVar(value=prefs["autoRun"])
        self.auto_update = tk.BooleanVar(value=prefs["autoUpdate"])
        # The service always plays; autoRun only decides whether a desktop-session start
        # (`velkor -autostart`) plays.
        for text, var, rely in (("Start playback when the desktop session starts", self.auto_run, 0.80),
                                ("Install updates when the player starts", self.auto_update, 0.86)):
            self.check_box(text, var, rely)
        self.label("The velkor service always plays; the first box applies to a start from the desktop session.",
                   0.12, 0.915, anchor="w", fg=MUTED, font=self.fonts["small"], keep=True)
        leave = "Close" if self.config["backend"] and reason else "Not now"
        self.lasting.append(self.button(leave, 0.91, 0.93, self.close, keep=True, accent=False))

        self.win.bind("<Return>", self.on_enter)
        self.win.bind("<KP_Enter>", self.on_enter)
        self.win.bind("<Escape>", lambda e: self.back() if self.back else None)
        self.win.bind_all("<Key>", self.stop_countdown, add="+")
        self.win.bind_all("<Button>", self.stop_countdown, add="+")

        if failure is not None:
            self.failure_page()
        else:
            self.choose_page()
        self.win.after(100, self.poll)
        # Forcing the focus on the window itself would drop it from the page's first control.
        self.win.after(50, lambda: self.first_focus.focus_force() if self.first_focus else self.win.focus_force())

    def intro(self):
        config = self.config
        if self.reason and config["backend"] and config["token"]:
            return "Connected to %s as “%s”." % (config["backend"], config["name"])
        if self.reason and config["backend"]:
            return "Saved: %s as “%s”; not paired yet." % (config["backend"], config["name"])
        return "Choose how this player finds its dashboard."

    # ---- widgets ------------------------------------------------------------------------

    def focusable(self):
        return dict(highlightthickness=self.ring, highlightcolor=FOCUS, highlightbackground=BG, takefocus=1)

    def label(self, text, relx, rely, anchor="center", fg=FG, font=None, keep=False, **kw):
        widget = self.tk.Label(self.win, text=text, bg=BG, fg=fg, font=font or self.fonts["text"], **kw)
        place(widget, relx, rely, anchor=anchor)
        if not keep:
            self.page_widgets.append(widget)
        return widget

    def button(self, text, relx, rely, command, keep=False, accent=True, relwidth=None, relheight=None):
        widget = self.tk.Button(self.win, text=text, command=command, font=self.fonts["button"],
                                bg=ACCENT if accent else TRACK, fg=FG, activebackground=ACCENT,
                                activeforeground=FG, relief="flat", bd=0,
                                padx=int(24 * self.scale), pady=int(10 * self.scale), **self.focusable())
        size = {}
        if relwidth:
            size["relwidth"] = relwidth
        if relheight:
            size["relheight"] = relheight
        place(widget, relx, rely, **size)
        if not keep:
            self.page_widgets.append(widget)
        return widget

    def check_box(self, text, var, rely):
        # Tk's own indicator stays a few pixels wide on any screen: the box is drawn here, as
        # tall as the text beside it.
        size = max(12, int(26 * self.scale))
        if not hasattr(self, "box_images"):
            self.box_images = (self.box_image(size, False), self.box_image(size, True))
        box = self.tk.Checkbutton(self.win, text=text, variable=var, font=self.fonts["field"], bg=BG, fg=FG,
                                  indicatoron=False, image=self.box_images[0], selectimage=self.box_images[1],
                                  compound="left", selectcolor=BG, activebackground=BG, activeforeground=FG,
                                  relief="flat", offrelief="flat", overrelief="flat", bd=0,
                                  padx=int(6 * self.scale), **self.focusable())
        place(box, 0.12, rely, anchor="w")
        self.lasting.append(box)
        return box

    def box_image(self, size, ticked):
        image = self.tk.PhotoImage(width=size + size // 3, height=size)
        image.put(BG, to=(0, 0, size + size // 3, size))
        edge = max(2, size // 10)
        image.put(FIELD, to=(0, 0, size, size))
        image.put(ACCENT if ticked else TRACK, to=(edge, edge, size - edge, size - edge))
        if ticked:
            # A tick: a short stroke down to the right, then a long one up to the right.
            thick = max(2, size // 8)
            for i in range(size // 4):
                x, y = size // 5 + i, size // 2 + i
                image.put(FG, to=(x, y - thick // 2, x + thick, y + thick - thick // 2))
            for i in range(size // 2):
                x, y = size // 5 + size // 4 + i, size // 2 + size // 4 - i
                image.put(FG, to=(x, y - thick // 2, x + thick, y + thick - thick // 2))
        return image

    def entry(self, rely, var):
        widget = self.tk.Entry(self.win, textvariable=var, font=self.fonts["field"], bg=FIELD, fg="#000000",
                               relief="flat", insertbackground="#000000", **self.focusable())
        widget.bind("<Control-a>", lambda e: (widget.select_range(0, "end"), widget.icursor("end"), "break")[-1])
        place(widget, 0.5, rely, relwidth=0.5)
        self.page_widgets.append(widget)
        return widget

    def focused(self):
        try:
            return self.win.focus_get()
        except (KeyError, self.tk.TclError):  # a focus in a widget Tk made itself
            return None

    def on_enter(self, event):
        focus = self.focused()
        if isinstance(focus, self.tk.Button):
            focus.invoke()
        elif self.submit:
            self.submit()
        return "break"

    def set_page(self, name, submit=None, back=None):
        """Clears the page (cancelling its step) and names the actions of Enter and Esc."""
        self.cancel_step()
        for widget in self.page_widgets:
            widget.destroy()
        self.page_widgets = []
        self.page = name
        self.submit = submit
        self.back = back
        self.unsure = None
        self.show("")

    def page_ready(self, first):
        """Puts the keyboard focus on the page's first control; Tab reaches the lasting ones last."""
        for widget in self.lasting:
            widget.lift()
        self.first_focus = first
        first.focus_set()

    def show(self, text, colour=FG):
        self.status.configure(text=text, fg=colour)

    def fail(self, problem):
        if not isinstance(problem, Problem):
            problem = plain(problem)
        say(problem.sentence + (" (" + problem.detail + ")" if problem.detail else ""))
        # The whole detail is in the journal; the screen keeps room for the controls below.
        detail = problem.detail if len(problem.detail) <= 150 else problem.detail[:149] + "…"
        text = problem.sentence + ("\nDetails: " + detail if detail else "")
        self.show(text, ERROR)

    # ---- pages ----------------------------------------------------------------------------

    def choose_page(self):
        self.set_page("choose")
        first = None
        for text, action, rely in (("Enter the dashboard address and a name", self.address_page, 0.30),
                                   ("Pair from here with a code", self.pair_page, 0.42),
                                   ("I have a setup code", self.code_page, 0.54)):
            widget = self.button(text, 0.5, rely, action, relwidth=0.6, relheight=0.09)
            first = first or widget
        self.page_ready(first)

    def address_fields(self, paired_note):
        self.label("Dashboard address", 0.25, 0.27, anchor="w")
        if not self.backend_text.get().strip():
            self.backend_text.set("https://")
        backend = self.entry(0.33, self.backend_text)
        self.label("Player name", 0.25, 0.41, anchor="w")
        self.entry(0.47, self.name_text)
        if paired_note:
            self.label("A new address or name pairs this player again with a new code; the current "
                       "connection stays until the dashboard approves it.",
                       0.5, 0.53, fg=MUTED, font=self.fonts["small"], wraplength=int(self.win.winfo_screenwidth() * 0.6))
        self.page_ready(backend)
        backend.icursor("end")

    def address_page(self):
        self.set_page("address", submit=self.save_address, back=self.choose_page)
        self.address_fields(bool(self.config["token"]))
        self.button("Back", 0.38, 0.60, self.choose_page, accent=False)
        self.action = self.button("Connect", 0.62, 0.60, self.save_address)

    def failure_page(self):
        failure = self.failure
        self.set_page("failure", submit=self.save_address, back=self.choose_page)
        self.title.configure(text="The player could not get a pairing code")
        problem = plain(failure["error"])
        self.subtitle.configure(text="It asked %s. %s" % (failure["backend"] or "the dashboard", problem.sentence),
                                fg=ERROR)
        say("pairing failed at %s: %s" % (failure["backend"], failure["error"]))
        self.address_fields(False)
        self.button("Try again now", 0.38, 0.60, self.retry_pairing, accent=False)
        self.action = self.button("Connect", 0.62, 0.60, self.save_address)
        self.show("Details: " + failure["error"], MUTED)
        self.countdown = RETRY_SECONDS
        self.countdown_label = self.label("", 0.5, 0.745, fg=MUTED)
        self.tick_countdown()

    def tick_countdown(self):
        if self.countdown is None:
            return
        if self.countdown <= 0:
            return self.retry_pairing()
        self.countdown_label.configure(text="Trying again in %d s. Press any key to stay here." % self.countdown)
        self.countdown -= 1
        self.win.after(1000, self.tick_countdown)

    def stop_countdown(self, event=None):
        if self.countdown is not None:
            self.countdown = None
            self.countdown_label.configure(text="")

    def retry_pairing(self):
        say("trying the pairing again")
        self.exit_code = GO_ON
        self.win.destroy()

    def pair_page(self):
        self.set_page("pair", submit=self.start_pairing, back=self.choose_page)
        self.pairing = False
        if self.backend_text.get().strip() == "https://":
            self.backend_text.set("")
        self.label("Player name", 0.25, 0.27, anchor="w")
        name = self.entry(0.33, self.name_text)
        self.label("Dashboard address (leave empty for the velkor dashboard)", 0.25, 0.41, anchor="w")
        self.entry(0.47, self.backend_text)
        self.button("Back", 0.38, 0.60, self.choose_page, accent=False)
        self.button("Show code", 0.62, 0.60, self.start_pairing)
        self.page_ready(name)

    def code_page(self):
        self.set_page("code", submit=self.enroll, back=self.leave_code_page)
        self.label("Setup code (dashboard: Players → Add player)", 0.25, 0.25, anchor="w")
        code = self.tk.Text(self.win, font=self.fonts["small"], bg=FIELD, fg="#000000", relief="flat", wrap="char",
                            insertbackground="#000000", height=3, **self.focusable())
        code.insert("1.0", self.code_text)
        code.bind("<Control-a>", lambda e: (code.tag_add("sel", "1.0", "end"), "break")[-1])
        # A setup code holds no tab or line break: those keys move on and submit, as in a field.
        code.bind("<Tab>", lambda e: (code.tk_focusNext().focus_set(), "break")[-1])
        code.bind("<Shift-Tab>", lambda e: (code.tk_focusPrev().focus_set(), "break")[-1])
        code.bind("<ISO_Left_Tab>", lambda e: (code.tk_focusPrev().focus_set(), "break")[-1])
        code.bind("<Return>", lambda e: (self.enroll(), "break")[-1])
        code.bind("<KP_Enter>", lambda e: (self.enroll(), "break")[-1])
        place(code, 0.5, 0.33, relwidth=0.5, relheight=0.10)
        self.page_widgets.append(code)
        self.code_box = code
        self.label("Player name", 0.25, 0.42, anchor="w")
        self.entry(0.48, self.name_text)
        self.button("Back", 0.38, 0.60, self.leave_code_page, accent=False)
        self.button("Connect", 0.62, 0.60, self.enroll)
        self.page_ready(code)

    def leave_code_page(self):
        self.code_text = self.code_box.get("1.0", "end-1c")
        self.choose_page()

    # ---- the three ways ---------------------------------------------------------------------

    def ready(self, name):
        """The checked player name, or None with the reason shown when a step cannot start now."""
        if self.busy:
            return None
        name = check_name(name)
        if name is None:
            self.fail(Problem("Enter a player name of 1 to 120 characters.", BAD_NAME))
            return None
        problem = self.player.missing()
        if problem:
            self.fail(Problem("This installation is incomplete: reinstall the player.", problem))
            return None
        return name

    def save_preferences(self):
        try:
            atomic_json(os.path.join(data_dir(self.root_dir), "startup.json"),
                        {"autoRun": bool(self.auto_run.get()), "autoUpdate": bool(self.auto_update.get())})
        except OSError as e:
            self.fail(Problem("The start-up settings cannot be saved.", str(e)))
            return False
        return True

    def save_address(self):
        if self.busy:
            return
        typed = self.backend_text.get()
        origin, problem = tidy_address(typed if typed.strip() != "https://" else "")
        if origin is None:
            return self.fail(Problem(problem[0].upper() + problem[1:] + ".", typed.strip()))
        self.backend_text.set(origin)
        name = self.ready(self.name_text.get())
        if name is None:
            return
        if self.unsure == (origin, name):
            return self.keep_address(origin, name)
        self.show("Trying %s…" % origin)
        self.run_step("probe", lambda: try_dashboard(origin), (origin, name))

    def probe_done(self, problem, origin, name):
        if problem is None:
            return self.keep_address(origin, name)
        self.fail(problem)
        # The same address once more saves it untried: a dashboard may not be up yet.
        self.unsure = (origin, name)
        self.action.configure(text="Save anyway")
        self.win.after_idle(self.watch_unsure)

    def watch_unsure(self):
        if self.page not in ("address", "failure") or self.unsure is None:
            return
        if (self.backend_text.get().strip(), self.name_text.get().strip()) != self.unsure:
            self.unsure = None
            self.action.configure(text="Connect")
            return
        self.win.after(200, self.watch_unsure)

    def keep_address(self, origin, name):
        """Saves a tried (or knowingly untried) address the way that fits what is saved now."""
        config = self.config
        if config["token"]:
            if origin == config["backend"] and name == config["name"]:
                if self.save_preferences():
                    self.connected("Saved. This player stays connected to %s." % origin)
                return
            # -setup leaves a paired player alone: a new address or name needs a new pairing.
            return self.start_pairing(origin, name, repair=True)
        if not self.save_preferences():
            return
        if config["backend"]:
            # -setup keeps a saved backend, so a corrected address is written here.
            try:
                atomic_json(os.path.join(data_dir(self.root_dir), "config.json"),
                            {"backend": origin, "token": "", "deviceId": "", "name": name})
            except OSError as e:
                return self.fail(Problem("The address cannot be saved.", str(e)))
            try:
                os.unlink(os.path.join(data_dir(self.root_dir), "pairing-failure.json"))
            except OSError:
                pass
            return self.connected("Saved. Playback starts and shows a pairing code on every screen.")
        self.show("Saving…")
        offset = log_size(self.root_dir)
        self.launch("address", ["-setup", "-backend", origin, "-name", name], extra=(offset,))

    def start_pairing(self, backend=None, name=None, repair=False):
        if backend is None:
            typed = self.backend_text.get().strip()
            if typed and typed != "https://":
                backend, problem = tidy_address(typed)
                if backend is None:
                    return self.fail(Problem(problem[0].upper() + problem[1:] + ".", typed))
                self.backend_text.set(backend)
            else:
                backend = ""
            repair = bool(self.config["token"])
        name = self.ready(name if name is not None else self.name_text.get())
        if name is None or not self.save_preferences():
            return
        args = ["-repair-connect" if repair else "-pair-connect", "-name", name]
        if backend:
            args += ["-backend", backend]
        back = self.address_page if repair and self.page == "address" else self.pair_page
        self.set_page("code-shown", back=back)
        self.pairing = True
        self.code_label = self.label("", 0.5, 0.31, font=self.fonts["code"])
        self.hint = self.label("Asking the dashboard for a pairing code…", 0.5, 0.45)
        self.expiry = self.label("", 0.5, 0.52, fg=MUTED)
        self.page_ready(self.button("Back", 0.5, 0.60, back, accent=False))
        if not self.launch("pair", args):
            self.pairing = False

    def enroll(self):
        if self.busy:
            return
        self.code_text = self.code_box.get("1.0", "end-1c")
        code = check_setup_code(self.code_text)
        if code is None:
            return self.fail(Problem("This is not a complete setup code. Copy it again from Players → Add player "
                                     "and paste all of it.", INCOMPLETE_CODE))
        name = self.ready(self.name_text.get())
        if name is None or not self.save_preferences():
            return
        self.show("Connecting…")
        self.launch("enroll", ["-enroll-stdin", "-name", name], stdin_text=code + "\n")

    # ---- steps ------------------------------------------------------------------------------

    def begin_step(self, kind):
        self.busy = True
        self.step = kind
        self.deadline = time.monotonic() + STEP_SECONDS[kind]
        self.attempt += 1
        return self.attempt

    def cancel_step(self):
        """Ends the running step; whatever it still reports is dropped."""
        self.player.stop()
        self.attempt += 1
        self.busy = False
        self.step = None
        self.pairing = False

    def run_step(self, kind, work, extra=()):
        """Runs `work` on a thread; a Problem it raises, or None, comes back through poll()."""
        attempt = self.begin_step(kind)

        def run():
            try:
                work()
                problem = None
            except Problem as e:
                problem = e
            except Exception as e:  # a step must always report back
                problem = Problem("Trying the address failed.", "%s: %s" % (type(e).__name__, e))
            self.results.put((attempt, kind, (problem,) + tuple(extra)))

        threading.Thread(target=run, daemon=True).start()

    def launch(self, kind, args, stdin_text=None, extra=()):
        """Starts the player with `args`; its output and status come back through poll()."""
        try:
            process = self.player.start(args, stdin_text)
        except OSError as e:
            self.fail(Problem("The player program cannot be started: reinstall the player.", str(e)))
            return False
        attempt = self.begin_step(kind)

        def wait():
            try:
                out, err = process.communicate(stdin_text)
            except OSError:
                out, err = "", ""
                process.wait()
            self.results.put((attempt, kind, (out, err, process.returncode) + tuple(extra)))

        threading.Thread(target=wait, daemon=True).start()
        return True

    # ---- results, on the window's thread ------------------------------------------------------

    def poll(self):
        try:
            while True:
                attempt, kind, result = self.results.get_nowait()
                if attempt == self.attempt and self.busy:  # not a step that was cancelled
                    self.busy = False
                    self.step = None
                    self.finished(kind, result)
        except queue.Empty:
            pass
        if self.busy and time.monotonic() > self.deadline:
            kind = self.step
            self.cancel_step()
            if kind == "pair":
                self.pair_page()
            self.fail(Problem("This step took too long and was stopped. Check the network and the address, "
                              "then try again.", "%s: no result within %d s" % (kind, STEP_SECONDS[kind])))
        if self.pairing:
            self.show_pairing_code()
        self.report_state()
        self.win.after(250, self.poll)

    def finished(self, kind, result):
        if kind == "probe":
            return self.probe_done(*result)
        if kind == "address":
            return self.address_done(*result)
        out, err, status = result
        if kind == "pair":
            self.pairing = False
            if status == 0:
                return self.connected("Player connected. You can manage it from the dashboard.")
            self.back()
            return self.fail(err.strip() or "pairing ended with status %d" % status)
        if status == 0:
            return self.connected(out.strip() or "Player connected. You can manage it from the dashboard.")
        self.fail(err.strip() or "setup ended with status %d" % status)

    def address_done(self, out, err, status, offset):
        if saved_backend(self.root_dir):
            return self.connected("Saved. Playback starts and shows a pairing code on every screen.")
        # -setup writes its errors to the player's log, not to its output.
        lines = log_lines_since(self.root_dir, offset) + [s for s in (err.strip(), out.strip()) if s]
        self.fail(lines[-1] if lines else "the address was not saved (status %d)" % status)

    def connected(self, text):
        say(text)
        self.show(text, GOOD)
        self.exit_code = GO_ON
        self.busy = True  # nothing more to start
        self.step = "done"
        self.deadline = float("inf")
        self.win.after(SUCCESS_CLOSE_DELAY_MS, self.win.destroy)

    def show_pairing_code(self):
        shown = read_json(os.path.join(data_dir(self.root_dir), "pairing.json"))
        if not isinstance(shown, dict) or not isinstance(shown.get("code"), str):
            return
        self.code_label.configure(text=shown["code"])
        self.hint.configure(text="Enter this code on the dashboard under Players → Add player.")
        expires = shown.get("expiresAt")
        if isinstance(expires, int):
            left = max(0, int(expires / 1000 - time.time()))
            self.expiry.configure(text="The code expires at %s (in %d:%02d)." % (
                time.strftime("%H:%M", time.localtime(expires / 1000)), left // 60, left % 60))

    def report_state(self):
        if not self.state_file.path:
            return
        focus = self.focused()
        if isinstance(focus, self.tk.Entry):
            focused = "entry:" + focus.get()
        elif isinstance(focus, self.tk.Text):
            focused = "text:" + focus.get("1.0", "end-1c")
        elif focus is not None and "text" in focus.keys():
            focused = focus.winfo_class().lower() + ":" + focus.cget("text")
        else:
            focused = ""
        clipped, overlaps = layout_problems(self.win)
        self.state_file.write({
            "page": self.page, "status": self.status.cget("text"), "focus": focused,
            "backend": self.backend_text.get(), "name": self.name_text.get(),
            "countdown": self.countdown_label.cget("text") if self.page == "failure" else "",
            "clipped": clipped, "overlaps": overlaps, "busy": self.busy,
        })

    def close(self):
        self.cancel_step()
        if self.exit_code != GO_ON:
            # Leaving changes nothing: a player that was set up goes on as it was.
            self.exit_code = GO_ON if self.config["backend"] and self.reason else DO_NOT_START
        self.win.destroy()

    def run(self):
        self.win.mainloop()
        self.player.stop()
        return self.exit_code


class UpdateScreen:
    """Shows data/update-progress.json until the record says the attempt is over."""

    def __init__(self, tk, root_dir, update_id):
        self.root_dir = root_dir
        self.progress_path = os.path.join(data_dir(root_dir), "update-progress.json")
        self.last_raw = None
        self.last_change = time.monotonic()
        self.closing = False
        self.sweep = 0.0

        self.win = tk.Tk()
        self.win.title("velkor update")
        w, h = self.win.winfo_screenwidth(), self.win.winfo_screenheight()
        self.w, self.h = w, h
        self.win.geometry("%dx%d+0+0" % (w, h))
        try:
            self.win.attributes("-fullscreen", True)
        except tk.TclError:
            pass
        self.win.protocol("WM_DELETE_WINDOW", lambda: None)  # it ends when the update does
        unit, fonts = font_set(w, h)
        self.canvas = tk.Canvas(self.win, width=w, height=h, bg=BG, highlightthickness=0)
        self.canvas.pack(fill="both", expand=True)
        self.picture = self.background(tk, w, h)
        if self.picture is not None:
            self.canvas.create_image(w // 2, h // 2, image=self.picture)
        # The phase above the bar, the amount below it, each clear of the bar by its own height.
        bar_top = int(h * 0.72)
        bar_height = max(8, int(h * 0.03))
        self.phase = self.canvas.create_text(w // 2, bar_top - int(h * 0.03), anchor="s", text="Checking for updates",
                                             fill=FG, font=fonts["title"], width=int(w * 0.9), justify="center")
        # The bar: a track from 20 % to 80 % of the width, filled from the left.
        self.bar = (int(w * 0.2), bar_top, int(w * 0.8), bar_top + bar_height)
        x0, y0, x1, y1 = self.bar
        self.canvas.create_rectangle(x0, y0, x1, y1, fill=TRACK, outline="")
        self.fill = self.canvas.create_rectangle(x0, y0, x0, y1, fill=ACCENT, outline="")
        self.amount = self.canvas.create_text(w // 2, y1 + int(h * 0.03), anchor="n", text="", fill=MUTED,
                                              font=fonts["text"])
        self.state_file = StateFile()
        self.win.after(0, self.poll)

    def background(self, tk, w, h):
        path = os.path.join(data_dir(self.root_dir), "update-background.png")
        try:
            picture = tk.PhotoImage(file=path)
        except tk.TclError:
            return None
        factor = max(1, -(-picture.width() // w), -(-picture.height() // h))
        return picture.subsample(factor) if factor > 1 else picture

    def poll(self):
        try:
            with open(self.progress_path, "rb") as f:
                raw = f.read(65536)
        except OSError:
            raw = None
        if raw is not None and raw != self.last_raw:
            self.last_raw = raw
            self.last_change = time.monotonic()
            try:
                record = json.loads(raw.decode("utf-8"))
            except ValueError:
                record = None
            if isinstance(record, dict):
                self.draw(record)
        if not self.closing and time.monotonic() - self.last_change > UPDATE_STALL_SECONDS:
            say("the update progress has not changed for %d minutes; closing the update screen" %
                (UPDATE_STALL_SECONDS // 60))
            self.win.destroy()
            return
        self.animate()
        self.win.after(250, self.poll)

    def draw(self, record):
        phase = record.get("phase") if isinstance(record.get("phase"), str) else ""
        size = lambda key: record.get(key) if isinstance(record.get(key), int) and not isinstance(record.get(key), bool) else 0
        done, total = size("bytes"), size("total")
        self.canvas.itemconfigure(self.phase, text=phase)
        self.total = total
        x0, y0, x1, y1 = self.bar
        if total > 0:
            part = min(1.0, max(0.0, done / total))
            self.canvas.coords(self.fill, x0, y0, x0 + (x1 - x0) * part, y1)
            self.canvas.itemconfigure(self.amount, text="%s of %s" % (human_bytes(done), human_bytes(total)))
        elif done > 0:
            self.canvas.itemconfigure(self.amount, text=human_bytes(done))
        else:
            self.canvas.itemconfigure(self.amount, text="")
        if record.get("finished") is True and not self.closing:
            self.closing = True
            if "postponed" in phase.lower():
                # Not installed: an empty bar and the phase in amber, never the look of a finished one.
                self.canvas.itemconfigure(self.fill, state="hidden")
                self.canvas.itemconfigure(self.phase, fill=WARN)
            else:
                self.canvas.coords(self.fill, x0, y0, x1, y1)
                self.canvas.itemconfigure(self.fill, fill=GOOD)
            self.canvas.itemconfigure(self.amount, text="")
            self.win.after(UPDATE_CLOSE_DELAY_MS, self.win.destroy)
        self.report_state()

    def report_state(self):
        if not self.state_file.path:
            return
        self.win.update_idletasks()
        boxes = {name: self.canvas.bbox(item) for name, item in
                 (("phase", self.phase), ("amount", self.amount)) if self.canvas.itemcget(item, "text")}
        boxes["bar"] = self.bar
        overlaps = [[a, b] for a in boxes for b in boxes if a < b and boxes[a][0] < boxes[b][2] and
                    boxes[b][0] < boxes[a][2] and boxes[a][1] < boxes[b][3] and boxes[b][1] < boxes[a][3]]
        outside = [n for n, b in boxes.items() if b[0] < 0 or b[1] < 0 or b[2] > self.w or b[3] > self.h]
        self.state_file.write({"page": "update", "overlaps": overlaps, "clipped": outside})

    def animate(self):
        """Without a known size the bar shows a sweeping block, so the screen never looks frozen."""
        if self.closing or getattr(self, "total", 0) > 0:
            return
        x0, y0, x1, y1 = self.bar
        width = (x1 - x0) * 0.2
        self.sweep = (self.sweep + 0.02) % 1.0
        start = x0 + (x1 - x0 - width) * self.sweep
        self.canvas.coords(self.fill, start, y0, start + width, y1)

    def run(self):
        self.win.mainloop()
        return GO_ON


def parse(argv):
    parser = argparse.ArgumentParser(prog="onboard.py", description="velkor setup and update screen")
    parser.add_argument("--root", required=True, help="the player's installation directory")
    parser.add_argument("--settings", action="store_true", help="connect the player and choose start-up settings")
    parser.add_argument("--updating", action="store_true", help="show the progress of an update")
    parser.add_argument("--update-id", default="", help="the update being shown")
    return parser.parse_args(argv)


def main(argv):
    args = parse(argv)
    root = os.path.abspath(args.root)
    reason = os.environ.get("VELKOR_SETUP_REASON", "")
    reason = reason if reason in SETUP_REASONS else ""
    failure = None
    configured = bool(saved_config(root)["backend"])
    if not args.updating:
        config = saved_config(root)
        if configured and not reason:
            failure = pairing_failure(root) if not config["token"] else None
            if failure is None:
                return GO_ON  # pre-seeded: never wait for a person
    try:
        import tkinter as tk
    except ImportError as e:
        # The update screen is started with the first python3 on PATH, which may be a build
        # without Debian's tkinter; the system's own interpreter has it.
        system = "/usr/bin/python3"
        if os.path.realpath(sys.executable) != os.path.realpath(system) and os.access(system, os.X_OK):
            os.execv(system, [system, os.path.abspath(__file__)] + argv)
        say("cannot show the setup screen: " + str(e))
        return GO_ON if args.updating or configured else DO_NOT_START
    if not args.updating:
        try:
            lock = window_lock(root)
        except OSError as e:
            lock = True  # nothing can be saved there either; the window says so when it tries
            say("cannot take the setup window's lock: " + str(e))
        if lock is None:
            # Status 2 ends this start without playing; the open window decides what happens next.
            say("the setup window is already open on this player; not opening a second one")
            return DO_NOT_START
    try:
        screen = UpdateScreen(tk, root, args.update_id) if args.updating else SetupWindow(tk, root, reason, failure)
    except tk.TclError as e:
        say("cannot show the setup screen: " + str(e))
        return GO_ON if args.updating or configured else DO_NOT_START
    return screen.run()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
