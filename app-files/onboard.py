#!/usr/bin/python3
"""velkor's setup application, shipped as app/onboard.py.

  onboard.py --settings --root ROOT
      The player runs this before its first start. When the player already has a backend saved
      (an unattended install pre-seeded with `velkor -setup`), it ends at once with status 0.
      Otherwise it shows a full-screen setup window with three ways to connect the player:
      a dashboard address and a name (saved by `velkor -setup`; the player then shows a pairing
      code on every screen), a pairing code shown right here (`velkor -pair-connect`), or a
      one-use setup code from the dashboard (`velkor -enroll-stdin`). It saves the start-up
      preferences in data/startup.json. Status 0: start playback; 2: do not start.

  onboard.py --root ROOT --updating --update-id ID
      The update screen: follows data/update-progress.json and ends by itself once the record
      says the update attempt is over.

Only the standard library and tkinter (Debian's python3-tk); run with /usr/bin/python3.
"""
import argparse
import json
import os
import queue
import re
import socket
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


def saved_backend(root):
    config = read_json(os.path.join(data_dir(root), "config.json"))
    if isinstance(config, dict) and isinstance(config.get("backend"), str):
        return config["backend"]
    return ""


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
    """

    def __init__(self, tk, root_dir):
        self.tk = tk
        self.root_dir = root_dir
        self.player = Player(root_dir)
        self.exit_code = DO_NOT_START
        self.results = queue.Queue()
        self.busy = False
        self.pairing = False
        self.attempt = 0
        self.page_widgets = []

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
        self.scale = max(0.6, min(w / 1280, h / 720))
        self.fonts = {
            "title": ("DejaVu Sans", int(28 * self.scale), "bold"),
            "text": ("DejaVu Sans", int(15 * self.scale)),
            "field": ("DejaVu Sans", int(17 * self.scale)),
            "button": ("DejaVu Sans", int(16 * self.scale), "bold"),
            "code": ("DejaVu Sans Mono", int(72 * self.scale), "bold"),
            "small": ("DejaVu Sans", int(12 * self.scale)),
        }

        self.label("Connect this player", 0.5, 0.09, font=self.fonts["title"], keep=True)
        self.label("Choose how this player finds its dashboard.", 0.5, 0.16, fg=MUTED, keep=True)
        self.status = self.label("", 0.5, 0.68, wraplength=int(w * 0.8), keep=True)

        prefs = startup_preferences(root_dir)
        self.auto_run = tk.BooleanVar(value=prefs["autoRun"])
        self.auto_update = tk.BooleanVar(value=prefs["autoUpdate"])
        for text, var, rely in (("Start playback automatically", self.auto_run, 0.80),
                                ("Install updates when the player starts", self.auto_update, 0.86)):
            box = tk.Checkbutton(self.win, text=text, variable=var, font=self.fonts["text"], bg=BG, fg=FG,
                                 selectcolor=TRACK, activebackground=BG, activeforeground=FG,
                                 highlightthickness=0, bd=0)
            place(box, 0.25, rely, anchor="w")
        self.button("Not now", 0.90, 0.93, self.close, keep=True, accent=False)

        self.choose_page()
        self.win.after(100, self.poll)
        self.win.after(50, self.win.focus_force)

    # ---- widgets ------------------------------------------------------------------------

    def label(self, text, relx, rely, anchor="center", fg=FG, font=None, keep=False, **kw):
        widget = self.tk.Label(self.win, text=text, bg=BG, fg=fg, font=font or self.fonts["text"], **kw)
        place(widget, relx, rely, anchor=anchor)
        if not keep:
            self.page_widgets.append(widget)
        return widget

    def button(self, text, relx, rely, command, keep=False, accent=True, relwidth=None, relheight=None):
        widget = self.tk.Button(self.win, text=text, command=command, font=self.fonts["button"],
                                bg=ACCENT if accent else TRACK, fg=FG, activebackground=ACCENT,
                                activeforeground=FG, relief="flat", bd=0, highlightthickness=0,
                                padx=int(24 * self.scale), pady=int(10 * self.scale))
        size = {}
        if relwidth:
            size["relwidth"] = relwidth
        if relheight:
            size["relheight"] = relheight
        place(widget, relx, rely, **size)
        if not keep:
            self.page_widgets.append(widget)
        return widget

    def entry(self, rely, value=""):
        widget = self.tk.Entry(self.win, font=self.fonts["field"], bg=FIELD, fg="#000000", relief="flat",
                               insertbackground="#000000")
        widget.insert(0, value)
        widget.bind("<Control-a>", lambda e: (widget.select_range(0, "end"), widget.icursor("end"), "break")[-1])
        place(widget, 0.5, rely, relwidth=0.5)
        self.page_widgets.append(widget)
        return widget

    def clear_page(self):
        for widget in self.page_widgets:
            widget.destroy()
        self.page_widgets = []
        self.show("")

    def show(self, text, colour=FG):
        self.status.configure(text=text, fg=colour)

    def fail(self, text):
        say(text)
        self.show(text, ERROR)

    # ---- pages ----------------------------------------------------------------------------

    def choose_page(self):
        self.clear_page()
        for text, action, rely in (("Enter the dashboard address and a name", self.address_page, 0.30),
                                   ("Pair from here with a code", self.pair_page, 0.42),
                                   ("I have a setup code", self.code_page, 0.54)):
            self.button(text, 0.5, rely, action, relwidth=0.5, relheight=0.09)

    def address_page(self):
        self.clear_page()
        self.label("Dashboard address", 0.25, 0.27, anchor="w")
        backend = self.entry(0.33, "https://")
        self.label("Player name", 0.25, 0.41, anchor="w")
        name = self.entry(0.47, socket.gethostname())
        self.button("Back", 0.38, 0.58, self.choose_page, accent=False)
        self.button("Connect", 0.62, 0.58, lambda: self.save_address(backend.get(), name.get()))
        backend.focus_set()
        backend.icursor("end")

    def pair_page(self):
        self.clear_page()
        self.pairing = False
        self.label("Player name", 0.25, 0.27, anchor="w")
        name = self.entry(0.33, socket.gethostname())
        self.label("Dashboard address (leave empty for the velkor dashboard)", 0.25, 0.41, anchor="w")
        backend = self.entry(0.47, "")
        self.button("Back", 0.38, 0.58, self.choose_page, accent=False)
        self.button("Show code", 0.62, 0.58, lambda: self.start_pairing(backend.get(), name.get()))
        name.focus_set()

    def code_page(self):
        self.clear_page()
        self.label("Setup code (dashboard: Players → Add player)", 0.25, 0.25, anchor="w")
        code = self.tk.Text(self.win, font=self.fonts["small"], bg=FIELD, fg="#000000", relief="flat", wrap="char",
                            insertbackground="#000000", height=3)
        code.bind("<Control-a>", lambda e: (code.tag_add("sel", "1.0", "end"), "break")[-1])
        place(code, 0.5, 0.33, relwidth=0.5, relheight=0.10)
        self.page_widgets.append(code)
        self.label("Player name", 0.25, 0.42, anchor="w")
        name = self.entry(0.48, socket.gethostname())
        self.button("Back", 0.38, 0.58, self.choose_page, accent=False)
        self.button("Connect", 0.62, 0.58, lambda: self.enroll(code.get("1.0", "end"), name.get()))
        code.focus_set()

    # ---- the three ways ---------------------------------------------------------------------

    def ready(self, name):
        """The checked player name, or None with the reason shown when a step cannot start now."""
        if self.busy:
            return None
        name = check_name(name)
        if name is None:
            self.fail(BAD_NAME)
            return None
        problem = self.player.missing()
        if problem:
            self.fail(problem)
            return None
        try:
            atomic_json(os.path.join(data_dir(self.root_dir), "startup.json"),
                        {"autoRun": bool(self.auto_run.get()), "autoUpdate": bool(self.auto_update.get())})
        except OSError as e:
            self.fail("cannot save the start-up settings: " + str(e))
            return None
        return name

    def save_address(self, backend, name):
        backend = backend.strip()
        if backend in ("", "https://"):
            self.fail("enter the dashboard address")
            return
        name = self.ready(name)
        if name is None:
            return
        self.show("Saving…")
        offset = log_size(self.root_dir)
        self.launch("address", ["-setup", "-backend", backend, "-name", name], extra=(offset,))

    def start_pairing(self, backend, name):
        name = self.ready(name)
        if name is None:
            return
        args = ["-pair-connect", "-name", name]
        if backend.strip():
            args += ["-backend", backend.strip()]
        self.clear_page()
        self.pairing = True
        self.code_label = self.label("", 0.5, 0.33, font=self.fonts["code"])
        self.hint = self.label("Asking the dashboard for a pairing code…", 0.5, 0.44)
        self.expiry = self.label("", 0.5, 0.50, fg=MUTED)
        self.button("Back", 0.38, 0.58, self.cancel_pairing, accent=False)
        if not self.launch("pair", args):
            self.pairing = False
            self.pair_page()

    def cancel_pairing(self):
        # The saved attempt stays: the next try shows the same code while it is valid.
        self.player.stop()
        self.attempt += 1
        self.busy = False
        self.pairing = False
        self.pair_page()

    def enroll(self, code_text, name):
        code = check_setup_code(code_text)
        if code is None:
            self.fail(INCOMPLETE_CODE)
            return
        name = self.ready(name)
        if name is None:
            return
        self.show("Connecting…")
        self.launch("enroll", ["-enroll-stdin", "-name", name], stdin_text=code + "\n")

    def launch(self, kind, args, stdin_text=None, extra=()):
        """Starts the player with `args`; its output and status come back through poll()."""
        try:
            process = self.player.start(args, stdin_text)
        except OSError as e:
            self.fail("cannot run the player: " + str(e))
            return False
        self.busy = True
        self.attempt += 1
        attempt = self.attempt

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
                if attempt == self.attempt:  # not a step that was cancelled
                    self.busy = False
                    self.finished(kind, result)
        except queue.Empty:
            pass
        if self.pairing:
            self.show_pairing_code()
        self.win.after(250, self.poll)

    def finished(self, kind, result):
        if kind == "address":
            return self.address_done(*result)
        out, err, status = result
        if kind == "pair":
            self.pairing = False
            if status == 0:
                return self.connected("Player connected. You can manage it from the dashboard.")
            self.pair_page()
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
        self.win.after(SUCCESS_CLOSE_DELAY_MS, self.win.destroy)

    def show_pairing_code(self):
        shown = read_json(os.path.join(data_dir(self.root_dir), "pairing.json"))
        if not isinstance(shown, dict) or not isinstance(shown.get("code"), str):
            return
        self.code_label.configure(text=shown["code"])
        self.hint.configure(text="Enter this code in the dashboard under Players → Add player.")
        expires = shown.get("expiresAt")
        if isinstance(expires, int):
            left = max(0, int(expires / 1000 - time.time()))
            self.expiry.configure(text="The code expires at %s (in %d:%02d)." % (
                time.strftime("%H:%M", time.localtime(expires / 1000)), left // 60, left % 60))

    def close(self):
        self.pairing = False
        self.player.stop()
        if self.exit_code != GO_ON:
            self.exit_code = DO_NOT_START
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
        scale = max(0.6, min(w / 1280, h / 720))
        self.canvas = tk.Canvas(self.win, width=w, height=h, bg=BG, highlightthickness=0)
        self.canvas.pack(fill="both", expand=True)
        self.picture = self.background(tk, w, h)
        if self.picture is not None:
            self.canvas.create_image(w // 2, h // 2, image=self.picture)
        self.phase = self.canvas.create_text(w // 2, int(h * 0.62), text="Checking for updates", fill=FG,
                                             font=("DejaVu Sans", int(26 * scale), "bold"))
        # The bar: a track from 20 % to 80 % of the width, filled from the left.
        self.bar = (int(w * 0.2), int(h * 0.72), int(w * 0.8), int(h * 0.72) + max(8, int(h * 0.03)))
        x0, y0, x1, y1 = self.bar
        self.canvas.create_rectangle(x0, y0, x1, y1, fill=TRACK, outline="")
        self.fill = self.canvas.create_rectangle(x0, y0, x0, y1, fill=ACCENT, outline="")
        self.amount = self.canvas.create_text(w // 2, int(h * 0.80), text="", fill=MUTED,
                                              font=("DejaVu Sans", int(15 * scale)))
        self.canvas.create_text(w - 12, h - 10, anchor="se", text="Update " + update_id if update_id else "",
                                fill=MUTED, font=("DejaVu Sans", int(10 * scale)))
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
            self.canvas.coords(self.fill, x0, y0, x1, y1)
            self.win.after(UPDATE_CLOSE_DELAY_MS, self.win.destroy)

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
    if not args.updating and saved_backend(root):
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
        return DO_NOT_START
    try:
        screen = UpdateScreen(tk, root, args.update_id) if args.updating else SetupWindow(tk, root)
    except tk.TclError as e:
        say("cannot show the setup screen: " + str(e))
        return GO_ON if args.updating else DO_NOT_START
    return screen.run()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
