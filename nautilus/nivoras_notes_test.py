"""The Nautilus extension, installed by nvinstall into a throw-away home and
loaded with the file manager's real introspection data, driven through its
provider calls with a file-info object of the test's own.

Usage: nivoras_notes_test.py BUILD_BIN_DIR   (exit 0 passed, 1 failed, 77
skipped: python3-gi or gir1.2-nautilus-4.0 missing)
"""
import importlib.util
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from urllib.parse import quote

try:
    import gi
    gi.require_version("Nautilus", "4.0")
    from gi.repository import GObject, Nautilus
except (ImportError, ValueError) as missing:
    print(f"skipped: {missing} (install python3-gi and gir1.2-nautilus-4.0)")
    sys.exit(77)

BIN = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else ""


class TestFile(GObject.GObject, Nautilus.FileInfo):
    """A file-info object as the file manager hands one to extensions."""

    def __init__(self, host):
        super().__init__()
        self.host = host
        self.attributes = {}

    def do_get_uri(self):
        return "file://" + quote(self.host)

    def do_get_uri_scheme(self):
        return "file"

    def do_get_name(self):
        return os.path.basename(self.host)

    def do_is_directory(self):
        return os.path.isdir(self.host)

    def do_add_string_attribute(self, name, value):
        self.attributes[name] = value

    def do_get_string_attribute(self, name):
        return self.attributes.get(name)


class ExtensionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="nv-nautilus-")
        cls.root = os.path.join(cls.dir, "root")
        cls.c = os.path.join(cls.dir, "c")
        cls.e = os.path.join(cls.dir, "e")
        cls.home = os.path.join(cls.dir, "home")
        for d in (cls.root, cls.c, cls.e, cls.home):
            os.makedirs(d, mode=0o700)
        with open(os.path.join(cls.root, "drives"), "w") as f:
            f.write(f"C: fixed {cls.c}\nE: removable {cls.e}\nsystem C:\\Windows\\System32\n")
        cls.env = dict(os.environ, NIVORAS_ROOT=cls.root, HOME=cls.home,
                       XDG_DATA_HOME=os.path.join(cls.home, ".local", "share"),
                       XDG_CONFIG_HOME=os.path.join(cls.home, ".config"))
        cls.env.pop("NIVORAS_DEBUG", None)
        cls.run_program("nvinstall", "--from", BIN, "--no-autostart", "--link-commands")
        cls.link = os.path.join(cls.home, ".local/share/nautilus-python/extensions/nivoras_notes.py")
        spec = importlib.util.spec_from_file_location("nivoras_notes", cls.link)
        cls.module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(cls.module)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    @classmethod
    def run_program(cls, name, *args, expect=0, stdin=None):
        done = subprocess.run([os.path.join(BIN, name), *args], env=cls.env, input=stdin,
                              capture_output=True, text=True, timeout=60)
        if done.returncode != expect:
            raise AssertionError(f"{name} {args}: exit {done.returncode}\n{done.stdout}{done.stderr}")
        return done.stdout

    def item(self, rel, drive=None):
        host = os.path.join(drive or self.c, rel)
        os.makedirs(os.path.dirname(host), exist_ok=True)
        with open(host, "w") as f:
            f.write("x")
        return host

    def extension(self, **changes):
        config = self.module.load_config(os.path.dirname(os.path.realpath(self.link)))
        config.update(changes)
        ext = self.module.NivorasNotesExtension(config=config)
        self.addCleanup(ext.worker.close)
        return ext

    def column_of(self, ext, host):
        info = TestFile(host)
        self.assertEqual(ext.update_file_info(info), Nautilus.OperationResult.COMPLETE)
        return info.attributes.get("nivoras_note")

    def test_installed_as_a_link_with_its_settings(self):
        self.assertTrue(os.path.islink(self.link))
        system = os.path.join(self.c, "Windows", "System32")
        self.assertEqual(os.path.realpath(self.link),
                         os.path.realpath(os.path.join(system, "nivoras_notes.py")))
        config = self.module.load_config(system)
        self.assertEqual(config["root"], self.root)
        self.assertEqual(config["library"], os.path.join(system, "NVDBx.dll"))

    def test_note_column_properties_and_menu(self):
        ext = self.extension()
        columns = ext.get_columns()
        self.assertEqual([(c.props.label, c.props.attribute) for c in columns],
                         [("Note", "nivoras_note")])

        noted = self.item("docs/a report.txt")
        plain = self.item("docs/plain.txt")
        odd = self.item("docs/line\nbreak \\ back.txt")
        stick = self.item("docs/on stick.txt", drive=self.e)
        self.run_program("nvexp", "set", noted, "first line\nsecond line")
        self.run_program("nvexp", "set", stick, "on the stick")
        self.assertEqual(self.column_of(ext, noted), "first line second line")
        self.assertEqual(self.column_of(ext, plain), "")
        self.assertEqual(self.column_of(ext, odd), "")  # a name with '\' has no drive path
        self.assertEqual(self.column_of(ext, stick), "on the stick")
        self.assertEqual(self.column_of(ext, "/nowhere/outside.txt"), "")

        models = ext.get_models([TestFile(noted)])
        self.assertEqual(len(models), 1)
        self.assertEqual(models[0].props.title, "Nivoras")
        model = models[0].props.model
        self.assertEqual([(model.get_item(i).props.name, model.get_item(i).props.value)
                          for i in range(model.get_n_items())],
                         [("Note", "first line\nsecond line")])
        self.assertEqual(ext.get_models([TestFile(noted), TestFile(plain)]), [])

        # A note changed meanwhile shows at the next look.
        self.run_program("nvexp", "set", noted, "changed")
        self.assertEqual(self.column_of(ext, noted), "changed")

    def test_case_twin_does_not_show_the_others_note(self):
        ext = self.extension()
        upper = self.item("twins/Report.txt")
        lower = self.item("twins/report.txt")
        self.run_program("nvexp", "set", upper, "the upper one's")
        self.assertEqual(self.column_of(ext, upper), "the upper one's")
        self.assertEqual(self.column_of(ext, lower), "")
        # A folder renamed by case only while nothing followed it: the note
        # stored under the old spelling is still this item's.
        moved = self.item("Folder/in.txt")
        self.run_program("nvexp", "set", moved, "kept through the case rename")
        os.rename(os.path.join(self.c, "Folder"), os.path.join(self.c, "folder"))
        self.assertEqual(self.column_of(ext, os.path.join(self.c, "folder", "in.txt")),
                         "kept through the case rename")

    def test_edit_note_opens_the_note_page(self):
        record = os.path.join(self.dir, "edit-args")
        fake_shell = os.path.join(self.dir, "fake-nvshell")
        with open(fake_shell, "w") as f:
            f.write(f"#!/bin/sh\nprintf '%s\\n' \"$@\" > {record}.tmp && mv {record}.tmp {record}\n")
        os.chmod(fake_shell, 0o700)
        ext = self.extension(nvshell=fake_shell)
        host = self.item("edit me; $(touch pwned).txt")
        items = ext.get_file_items([TestFile(host)])
        self.assertEqual([i.props.label for i in items], ["Edit Note…"])
        self.assertEqual(ext.get_file_items([TestFile(host), TestFile(host)]), [])
        items[0].activate()
        deadline = time.monotonic() + 20
        while not os.path.exists(record) and time.monotonic() < deadline:
            time.sleep(0.05)
        with open(record) as f:
            self.assertEqual(f.read(), f"--properties\n{host}\n")
        self.assertFalse(os.path.exists(os.path.join(self.c, "pwned")))

    def test_a_library_that_fails_costs_an_empty_column_not_the_file_manager(self):
        broken = os.path.join(self.dir, "not-a-library.so")
        with open(broken, "w") as f:
            f.write("no library")
        ext = self.extension(library=broken)
        noted = self.item("docs/b.txt")
        self.run_program("nvexp", "set", noted, "kept")
        self.assertEqual(self.column_of(ext, noted), "")
        self.assertEqual(ext.get_models([TestFile(noted)])[0].props.model.get_item(0).props.value,
                         "(none)")

    def test_zz_uninstall_removes_the_extension(self):
        env = dict(self.env, NIVORAS_MESSAGEBOX_ANSWERS="OK")
        done = subprocess.run([os.path.join(BIN, "nvremove")], env=env, capture_output=True,
                              text=True, timeout=60, stdin=subprocess.DEVNULL)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertFalse(os.path.lexists(self.link))


if __name__ == "__main__":
    if not BIN or not os.path.exists(os.path.join(BIN, "nvinstall")):
        print("usage: nivoras_notes_test.py BUILD_BIN_DIR (with nvinstall built)")
        sys.exit(2)
    result = unittest.main(argv=[sys.argv[0]], exit=False).result
    sys.exit(0 if result.wasSuccessful() else 1)
