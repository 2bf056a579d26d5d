"""Nivoras notes in the Nautilus file manager (nautilus-python extension).

Adds a "Note" column, the note among an item's properties and an
"Edit Note…" menu item that opens the item's note page (the desktop shell's
property sheet, shown by nvdesktop).

The notes come from the flat notes API, libnvdbx (NVDBx.dll in the machine's
system directory), through ctypes. The library reports failures as C++
exceptions, which must never cross the file manager's own frames: so the
library is loaded in a worker process of this same file (run with --serve),
asked over a pipe one JSON line per item, and started again when it dies.
A worker that cannot answer costs an empty column, never the file manager.

The installer writes nivoras_notes.json beside this file:
  {"root": machine root, "library": NVDBx.dll, "nvshell": NVShell.exe}
"""
import json
import os
import select
import subprocess
import sys
import threading
from urllib.parse import unquote_to_bytes, urlparse

CONFIG_NAME = "nivoras_notes.json"
NOTE_ATTRIBUTE = "nivoras_note"
ANSWER_SECONDS = 3
# The worker closes its tables after this long without a question, so that
# a compaction (which needs the table closed everywhere) is not kept waiting
# by an open file manager.
IDLE_SECONDS = 2


def load_config(directory=None):
    # Beside the installed copy, which the extensions folder links to.
    directory = directory or os.path.dirname(os.path.realpath(__file__))
    try:
        with open(os.path.join(directory, CONFIG_NAME), encoding="utf-8") as f:
            config = json.load(f)
        return config if isinstance(config, dict) else {}
    except (OSError, ValueError):
        return {}


# --- the worker: drive paths and the flat API ------------------------------

def read_drive_map(root):
    """[(letter, type, host_dir)] from the machine's drive map; without the
    file one fixed drive C: on the home folder."""
    drives = []
    try:
        with open(os.path.join(root, "drives"), encoding="utf-8", errors="surrogateescape") as f:
            for line in f:
                parts = line.strip().split(None, 2)
                if len(parts) != 3 or parts[0].startswith("#"):
                    continue
                letter = parts[0]
                if len(letter) == 2 and letter[1] == ":" and letter[0].isalpha():
                    drives.append((letter[0].upper(), parts[1].lower(),
                                   os.path.normpath(parts[2])))
    except FileNotFoundError:
        home = os.environ.get("HOME", "")
        if home:
            drives.append(("C", "fixed", os.path.normpath(home)))
    except OSError:
        pass
    return drives


def drive_path(host, drives):
    """(drive path, drive type) of a host path, or None outside every drive
    and for names that hold a backslash (they have no drive path)."""
    host = os.path.normpath(host)
    best = None
    for letter, kind, directory in drives:
        inside = host == directory or host.startswith(directory.rstrip("/") + "/")
        if inside and (best is None or len(directory) > len(best[2])):
            best = (letter, kind, directory)
    if best is None:
        return None
    rest = host[len(best[2]):].lstrip("/")
    if "\\" in rest:
        return None
    return best[0] + ":\\" + rest.replace("/", "\\"), best[1]


def host_path(path, drives):
    """The host path of a drive path, or None on a drive that is not mapped."""
    for letter, _, directory in drives:
        if path[:1].upper() == letter and path[1:3] == ":\\":
            rest = path[3:].replace("\\", "/")
            return os.path.join(directory, rest) if rest else directory
    return None


class Notes:
    """Lookups through libnvdbx, in the worker process."""

    def __init__(self, config):
        import ctypes
        self.ctypes = ctypes
        self.root = config["root"]
        os.environ["NIVORAS_ROOT"] = self.root
        lib = ctypes.CDLL(config["library"])
        handle = ctypes.c_void_p
        lib.QORNVDBConstructor2.restype = handle
        lib.QORNVDBConstructor2.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
        lib.StartDB.argtypes = [ctypes.c_char_p, handle]
        lib.TerminateDB.argtypes = [ctypes.c_int32, handle]
        lib.QORNVDBDestructor.argtypes = [handle]
        lib.SetKey.argtypes = [ctypes.c_char_p, handle]
        lib.SetKey.restype = ctypes.c_int32
        lib.GetKeyRef.argtypes = [handle]
        lib.GetKeyRef.restype = ctypes.c_char_p
        lib.GetNoteRef.argtypes = [handle]
        lib.GetNoteRef.restype = ctypes.c_char_p
        self.lib = lib
        self.tables = {}

    def table(self, directory):
        if directory not in self.tables:
            db = self.lib.QORNVDBConstructor2(b"Nautilus", directory)
            self.lib.StartDB(b"nv", db)
            self.tables[directory] = db
        return self.tables[directory]

    def close(self):
        for db in self.tables.values():
            self.lib.TerminateDB(0, db)
            self.lib.QORNVDBDestructor(db)
        self.tables.clear()

    def note(self, host):
        host = os.path.normpath(host)
        drives = read_drive_map(self.root)
        found = drive_path(host, drives)
        if found is None:
            return None
        path, kind = found
        raw = os.fsencode(path)
        if kind == "removable":
            db, key = self.table(raw[:2]), raw[2:]
        else:
            db, key = self.table(None), raw
        if self.lib.SetKey(key, db) != 2:
            return None
        stored = self.lib.GetKeyRef(db) or b""
        if stored != key and stored.lower() == key.lower():
            # Keys ignore case, names do not: the note of a case twin that
            # still exists is not this item's.
            full = raw[:2] + stored if kind == "removable" else stored
            twin_host = host_path(os.fsdecode(full), drives)
            if twin_host is not None and twin_host != host and os.path.lexists(twin_host):
                return None
        return (self.lib.GetNoteRef(db) or b"").decode("utf-8", "replace")


class LineReader:
    """Lines of a descriptor, with a wait that knows about lines already read
    (a buffered file object would hide them from select)."""

    def __init__(self, fd):
        self.fd = fd
        self.buffer = b""

    def line(self, timeout=None):
        """The next line (bytes, without its newline); None at the end of the
        input, "" when none came within timeout."""
        while b"\n" not in self.buffer:
            ready, _, _ = select.select([self.fd], [], [], timeout)
            if not ready:
                return ""
            chunk = os.read(self.fd, 65536)
            if not chunk:
                return None
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line


def serve():
    """The worker: the first line is its settings, every other one a lookup."""
    reader = LineReader(sys.stdin.fileno())
    first = reader.line()
    if not first:
        return
    notes = Notes(json.loads(first))
    while True:
        line = reader.line(IDLE_SECONDS)
        if line is None:
            break
        if line == "":
            notes.close()
            continue
        try:
            host = json.loads(line)["path"]
            answer = {"note": notes.note(host)}
        except (ValueError, KeyError, TypeError):
            answer = {"note": None}
        sys.stdout.write(json.dumps(answer) + "\n")
        sys.stdout.flush()


# --- the file manager's side -------------------------------------------------

def python_program():
    """The interpreter for the worker: inside the file manager sys.executable
    may name the file manager itself."""
    if os.path.basename(sys.executable or "").startswith("python"):
        return sys.executable
    return "/usr/bin/python3"


class Worker:
    """The worker process, started on first use and again after it died."""

    def __init__(self, config):
        self.config = config
        self.process = None
        self.lock = threading.Lock()

    def _start(self):
        self.process = subprocess.Popen(
            [python_program(), os.path.abspath(__file__), "--serve"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            text=True, env=dict(os.environ, NIVORAS_ROOT=self.config.get("root", "")))
        self.process.stdin.write(json.dumps(self.config) + "\n")

    def note(self, host):
        if not self.config.get("library") or not self.config.get("root"):
            return None
        with self.lock:
            for _ in range(2):
                try:
                    if self.process is None or self.process.poll() is not None:
                        if self.process is not None:
                            self._stop()
                        self._start()
                    self.process.stdin.write(json.dumps({"path": host}) + "\n")
                    self.process.stdin.flush()
                    # The file manager waits for the answer: a worker that
                    # does not answer soon (a table held by another program
                    # past its retries) is given up for this item.
                    ready, _, _ = select.select([self.process.stdout], [], [], ANSWER_SECONDS)
                    if not ready:
                        self._stop()
                        return None
                    line = self.process.stdout.readline()
                    if line:
                        return json.loads(line).get("note")
                except (OSError, ValueError):
                    pass
                if self.process is not None:
                    self._stop()
            return None

    def _stop(self):
        self.process.kill()
        self.process.wait()
        for stream in (self.process.stdin, self.process.stdout):
            try:
                stream.close()
            except OSError:
                pass
        self.process = None

    def close(self):
        with self.lock:
            if self.process is not None:
                self._stop()


def local_path(file_info):
    """The host path of a local item, or None (remote places have no notes)."""
    uri = file_info.get_uri()
    parsed = urlparse(uri)
    if parsed.scheme != "file":
        return None
    return os.fsdecode(unquote_to_bytes(parsed.path))


def one_line(text):
    return " ".join(text.splitlines())


if __name__ == "__main__" and sys.argv[1:] == ["--serve"]:
    serve()
    sys.exit(0)

try:
    import gi
    gi.require_version("Nautilus", "4.0")
    from gi.repository import GObject, Gio, Nautilus
except (ImportError, ValueError):  # loaded outside the file manager
    Nautilus = None

if Nautilus is not None:
    class NivorasNotesExtension(GObject.GObject, Nautilus.ColumnProvider,
                                Nautilus.InfoProvider, Nautilus.MenuProvider,
                                Nautilus.PropertiesModelProvider):
        def __init__(self, config=None):
            super().__init__()
            self.config = load_config() if config is None else config
            self.worker = Worker(self.config)

        def get_columns(self):
            return [Nautilus.Column(name="NivorasNotes::note", attribute=NOTE_ATTRIBUTE,
                                    label="Note", description="The item's Nivoras note")]

        def update_file_info(self, file_info):
            host = local_path(file_info)
            note = self.worker.note(host) if host else None
            file_info.add_string_attribute(NOTE_ATTRIBUTE, one_line(note or ""))
            return Nautilus.OperationResult.COMPLETE

        def get_models(self, files):
            if len(files) != 1:
                return []
            host = local_path(files[0])
            if host is None:
                return []
            note = self.worker.note(host)
            items = Gio.ListStore.new(Nautilus.PropertiesItem)
            items.append(Nautilus.PropertiesItem(name="Note",
                                                 value=note if note is not None else "(none)"))
            return [Nautilus.PropertiesModel(title="Nivoras", model=items)]

        def get_file_items(self, files):
            if len(files) != 1 or not self.config.get("nvshell"):
                return []
            host = local_path(files[0])
            if host is None:
                return []
            item = Nautilus.MenuItem(name="NivorasNotes::edit", label="Edit Note…",
                                     tip="Edit the item's Nivoras note")
            item.connect("activate", self._edit, host)
            return [item]

        def get_background_items(self, folder):
            return []

        def _edit(self, _menu_item, host):
            # The note page in the desktop shell's property sheet; not waited
            # for, and started without a shell (the name is one argument).
            try:
                shell = subprocess.Popen(
                    [self.config["nvshell"], "--properties", host],
                    env=dict(os.environ, NIVORAS_ROOT=self.config.get("root", "")),
                    stdin=subprocess.DEVNULL, start_new_session=True)
            except OSError:
                return
            # Reaped when it ends, so the file manager keeps no zombie.
            threading.Thread(target=shell.wait, daemon=True).start()
