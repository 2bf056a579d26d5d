#!/usr/bin/python3
"""nvdesktop in a real browser: Debian's headless chromium, driven by selenium,
against a real nvdesktop and a real program with dialogs (nvdesktop_test_app),
in a private machine root.

Usage: browser_test.py --bin BUILD/bin --artefacts DIR
Exit 0 when every case passes, 1 on a failure, 77 (skipped) when chromium,
chromedriver or python3-selenium is missing. A screenshot of each case is
saved in DIR (not compared).
"""
import argparse
import http.client
import json
import os
import queue
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import urllib.parse

SKIP = 77
CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"


def skip(why):
    print("SKIPPED: " + why + " (install chromium, chromium-driver and python3-selenium)")
    sys.exit(SKIP)


class Lines:
    """A child's stdout, line by line, waited on with a deadline."""

    def __init__(self, stream):
        self.queue = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for line in stream:
            self.queue.put(line.rstrip("\n"))
        self.queue.put(None)

    def wait_for(self, wanted, timeout=10, part=False):
        """Waits for the line `wanted` (with part, a line containing it);
        returns the line."""
        deadline = time.monotonic() + timeout
        while True:
            for line in self.seen:
                if line == wanted or (part and wanted in line):
                    return line
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("the program never said %r (it said %r)" % (wanted, self.seen))
            try:
                line = self.queue.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                raise AssertionError("the program ended before saying %r (it said %r)" % (wanted, self.seen))
            self.seen.append(line)


def request(port, method, path, headers=None, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        response = conn.getresponse()
        return response.status, dict(response.getheaders()), response.read()
    finally:
        conn.close()


def check_refusals(port, token):
    """Every request without the session, from another site or for another
    host is refused; nothing outside the page's own files is served."""
    host = "127.0.0.1:%d" % port
    cookie = "nvdesktop_%d=%s" % (port, token)
    own_origin = "http://" + host
    json_body = json.dumps({"hwnd": "0x00010004", "do": "close"})
    cases = [
        # (what, method, path, headers, body, expected status)
        ("no token", "GET", "/", {"Host": host}, None, 403),
        ("wrong token", "GET", "/?token=" + "0" * 64, {"Host": host}, None, 403),
        ("no cookie for the events", "GET", "/events", {"Host": host}, None, 403),
        ("no cookie for the input", "POST", "/input",
         {"Host": host, "Origin": own_origin, "Content-Type": "application/json"}, json_body, 403),
        ("wrong cookie", "GET", "/desktop.js", {"Host": host, "Cookie": "nvdesktop_%d=%s" % (port, "1" * 64)},
         None, 403),
        ("foreign Host (DNS rebinding)", "GET", "/desktop.js",
         {"Host": "evil.example:%d" % port, "Cookie": cookie}, None, 403),
        ("foreign Host with the token", "GET", "/?token=" + token, {"Host": "evil.example"}, None, 403),
        ("foreign Origin on the events", "GET", "/events",
         {"Host": host, "Cookie": cookie, "Origin": "http://evil.example"}, None, 403),
        ("foreign Origin on the input", "POST", "/input",
         {"Host": host, "Cookie": cookie, "Origin": "http://evil.example",
          "Content-Type": "application/json"}, json_body, 403),
        ("input without an Origin", "POST", "/input",
         {"Host": host, "Cookie": cookie, "Content-Type": "application/json"}, json_body, 403),
        ("input as a form", "POST", "/input",
         {"Host": host, "Cookie": cookie, "Origin": own_origin,
          "Content-Type": "application/x-www-form-urlencoded"}, json_body, 415),
        ("input to a window not on the desktop", "POST", "/input",
         {"Host": host, "Cookie": cookie, "Origin": own_origin, "Content-Type": "application/json"},
         json.dumps({"hwnd": "0x7fff0004", "do": "close"}), 404),
        ("no cookie for an image", "GET", "/image?hwnd=0x00010004&handle=0xb10000", {"Host": host}, None, 403),
        ("an image no window shows", "GET", "/image?hwnd=0x00010004&handle=0xb10000",
         {"Host": host, "Cookie": cookie}, None, 404),
        ("an image request without a handle", "GET", "/image?hwnd=0x00010004",
         {"Host": host, "Cookie": cookie}, None, 400),
        ("a file outside the page", "GET", "/../../etc/passwd", {"Host": host, "Cookie": cookie}, None, 404),
        ("the address file", "GET", "/desktop", {"Host": host, "Cookie": cookie}, None, 404),
        ("the page's script", "GET", "/desktop.js", {"Host": host, "Cookie": cookie}, None, 200),
    ]
    for what, method, path, headers, body, expected in cases:
        status, _, content = request(port, method, path, headers, body)
        assert status == expected, "%s: %s %s answered %d, not %d (%r)" % (
            what, method, path, status, expected, content[:200])
    status, headers, _ = request(port, "GET", "/?token=" + token, {"Host": host})
    assert status == 303, status
    set_cookie = headers.get("Set-Cookie", "")
    assert set_cookie.startswith(cookie + ";") and "HttpOnly" in set_cookie and \
        "SameSite=Strict" in set_cookie, set_cookie


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--artefacts", required=True)
    args = parser.parse_args()
    for program in (CHROMIUM, CHROMEDRIVER):
        if not os.access(program, os.X_OK):
            skip(program + " is missing")
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        from selenium.webdriver.common.action_chains import ActionChains
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support.ui import WebDriverWait
    except ImportError:
        skip("python3-selenium is missing")

    os.makedirs(args.artefacts, exist_ok=True)
    work = tempfile.mkdtemp(prefix="nvdesktop-test-")
    # The machine root in the home (drive C:), where the installer wants
    # its system directory.
    env = dict(os.environ, NIVORAS_ROOT=os.path.join(work, "home", "machine"), HOME=os.path.join(work, "home"))
    os.makedirs(env["HOME"])
    children = []
    driver = None
    failed = False

    def start(*argv):
        child = subprocess.Popen([os.path.join(args.bin, argv[0])] + list(argv[1:]), env=env,
                                 stdout=subprocess.PIPE, stderr=None, text=True)
        children.append(child)
        return child

    try:
        app = start("nvdesktop_test_app", "100000")
        app_lines = Lines(app.stdout)
        app_lines.wait_for("ready")

        desk = start("nvdesktop")
        url = desk.stdout.readline().strip()
        parsed = urllib.parse.urlsplit(url)
        assert parsed.hostname == "127.0.0.1" and parsed.port, url
        port = parsed.port
        token = urllib.parse.parse_qs(parsed.query)["token"][0]
        address_file = os.path.join(env["NIVORAS_ROOT"], "desktop")
        assert stat.S_IMODE(os.stat(address_file).st_mode) == 0o600
        # --url and a second nvdesktop both answer with the first one's address.
        out = subprocess.run([os.path.join(args.bin, "nvdesktop"), "--url"], env=env,
                             capture_output=True, text=True, timeout=10)
        assert out.returncode == 0 and out.stdout.strip() == url, out
        out = subprocess.run([os.path.join(args.bin, "nvdesktop")], env=env,
                             capture_output=True, text=True, timeout=10)
        assert out.returncode == 0 and url in out.stdout, out

        check_refusals(port, token)

        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1000,800",
                     "--user-data-dir=" + os.path.join(work, "browser")):
            options.add_argument(flag)
        driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
        wait = WebDriverWait(driver, 10, poll_frequency=0.02)

        def shot(name):
            driver.save_screenshot(os.path.join(args.artefacts, name + ".png"))

        def one(css):
            return wait.until(lambda d: d.find_element(By.CSS_SELECTOR, css))

        def text_of(css):
            return driver.execute_script(
                "const e = document.querySelector(arguments[0]); return e ? e.textContent : null;", css)

        def titles():
            return driver.execute_script(
                "return [...document.querySelectorAll('.window .title')].map((e) => e.textContent);")

        def window_css(title):
            return driver.execute_script(
                "const t = [...document.querySelectorAll('.window .title')].find((e) => e.textContent === arguments[0]);"
                "return t ? '.window[data-hwnd=\"' + t.closest('.window').dataset.hwnd + '\"]' : null;", title)

        def click(css):
            one(css).click()

        # Clicks the element under `css` whose text is `text`.
        def click_named(css, text):
            wait.until(lambda d: [e for e in d.find_elements(By.CSS_SELECTOR, css) if e.text == text])[0].click()

        # The page opened with the token: the program's dialog is there.
        driver.get(url)
        assert "token" not in driver.current_url, driver.current_url
        main_window = one('.window[data-class="#32770"]')
        assert main_window.find_element(By.CSS_SELECTOR, ".title").text == "Desktop Test"
        shot("01-page-opened")

        # Typing into the edit changes the program's text, which the page shows.
        click('[data-class="EDIT"][data-id="101"]')
        # To the page's keyboard focus: the page redraws the edit as the
        # program's text changes.
        ActionChains(driver).send_keys("hello").perform()
        app_lines.wait_for("edit: hello")
        wait.until(lambda d: text_of('[data-class="EDIT"][data-id="101"]') == "hello")
        shot("02-typed")

        # A click on a button: the program counts, the page shows its count.
        started = time.monotonic()
        click('[data-class="BUTTON"][data-id="102"]')
        wait.until(lambda d: text_of('[data-class="STATIC"][data-id="103"]') == "pressed 1")
        print("click to page: %.0f ms" % ((time.monotonic() - started) * 1000))
        app_lines.wait_for("pressed 1")
        shot("03-clicked")
        # From the page's request to the page showing the program's answer
        # (the program's change reaches the page through the push channel).
        latency = driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            const started = performance.now();
            const seen = new MutationObserver(() => {
              const e = document.querySelector('[data-class="STATIC"][data-id="103"]');
              if (e && e.textContent === 'pressed 2') { seen.disconnect(); done(performance.now() - started); }
            });
            seen.observe(document.getElementById('desktop'), {childList: true, subtree: true, characterData: true});
            document.querySelector('[data-class="BUTTON"][data-id="102"]').click();
        """)
        print("page click to page showing its result: %.0f ms" % latency)
        app_lines.wait_for("pressed 2")

        # Another program changes its window every 10 ms: the page takes in
        # its changes while a person clicks the first program's button, found
        # once, again and again; no click is lost and the button stays the
        # element it was.
        ticker = start("nvdesktop_test_app", "10", "Ticker", "10")
        ticker_lines = Lines(ticker.stdout)
        ticker_lines.wait_for("ready")
        ticker_tick = wait.until(lambda d: window_css("Ticker")) + ' [data-class="STATIC"][data-id="106"]'
        wait.until(lambda d: (text_of(ticker_tick) or "").startswith("tick "))
        # It opens where the first one is: moved aside by its title bar.
        ActionChains(driver).drag_and_drop_by_offset(one(window_css("Ticker") + " .titlebar .title"), 490, 0).perform()
        button = one(window_css("Desktop Test") + ' [data-class="BUTTON"][data-id="102"]')
        first_tick = int(text_of(ticker_tick).split()[1])
        clicks = 30
        for _ in range(clicks):
            ActionChains(driver).move_to_element(button).click().perform()
        app_lines.wait_for("pressed %d" % (2 + clicks))
        wait.until(lambda d: text_of('[data-class="STATIC"][data-id="103"]') == "pressed %d" % (2 + clicks))
        assert button.get_attribute("data-id") == "102"  # not stale: the same element throughout
        ticks_seen = int(text_of(ticker_tick).split()[1]) - first_tick
        print("the other program changed its window %d times during %d clicks" % (ticks_seen, clicks))
        assert ticks_seen >= 5, ticks_seen
        shot("03b-clicks-while-another-program-changes")
        click(window_css("Ticker") + " .titlebar .close")
        ticker_lines.wait_for("closed")

        # Icons from the program: a static's icon and each list row's icon,
        # PNG from the program's own process.
        def image_loaded(css):
            return driver.execute_script(
                "const i = document.querySelector(arguments[0]);"
                "return i !== null && i.complete && i.naturalWidth > 0;", css)
        static_icon = '[data-class="STATIC"][data-id="108"] img'
        row_icon = '[data-class="SysListView32"] .row[data-row="1"] img.rowicon'
        wait.until(lambda d: image_loaded(static_icon) and image_loaded(row_icon),
                   "the program's icons are not drawn")
        # Only a window's own images are served: the static's icon asked for
        # through the list is refused.
        list_hwnd, static_src = driver.execute_script(
            "return [document.querySelector('[data-class=\"SysListView32\"]').dataset.hwnd,"
            " document.querySelector(arguments[0]).getAttribute('src')];", static_icon)
        session = {"Host": "127.0.0.1:%d" % port, "Cookie": "nvdesktop_%d=%s" % (port, token)}
        status, headers, body = request(port, "GET", static_src, session)
        assert status == 200 and headers.get("Content-Type") == "image/png" and body[:8] == b"\x89PNG\r\n\x1a\n", status
        handle = urllib.parse.parse_qs(urllib.parse.urlsplit(static_src).query)["handle"][0]
        status, _, _ = request(port, "GET", "/image?hwnd=%s&handle=%s" % (list_hwnd, handle), session)
        assert status == 404, status

        # A combo box: its list drops on a click, an entry chosen is the
        # program's choice.
        click('[data-class="ComboBox"][data-id="107"]')
        click_named(".combolist .item", "beta")
        app_lines.wait_for("combo: beta")
        wait.until(lambda d: text_of('[data-class="ComboBox"][data-id="107"] .field') == "beta")
        shot("03c-icons-and-combo")

        # A right click on a row: the program's shortcut menu, drawn on the
        # page while the program waits; the item picked is the program's.
        ActionChains(driver).context_click(one('[data-class="SysListView32"] .row[data-row="2"]')).perform()
        wait.until(lambda d: [e.text for e in d.find_elements(By.CSS_SELECTOR, ".popupmenu .item")] ==
                   ["First", "Second", "Third"])
        assert "grayed" in one(".popupmenu .item:nth-child(3)").get_attribute("class")
        shot("03d-context-menu")
        click_named(".popupmenu .item", "Second")
        app_lines.wait_for("context 202")
        wait.until(lambda d: not d.find_elements(By.CSS_SELECTOR, ".popupmenu"))
        # A click beside it dismisses it, in the program too.
        ActionChains(driver).context_click(one('[data-class="SysListView32"] .row[data-row="2"]')).perform()
        one(".popupmenu .item")
        ActionChains(driver).move_to_element_with_offset(driver.find_element(By.ID, "desktop"), -480, 300) \
            .click().perform()
        app_lines.wait_for("context 0")

        # A dialog the program opens appears, in front; its OK closes it.
        click('[data-class="BUTTON"][data-id="104"]')
        app_lines.wait_for("second opened")
        wait.until(lambda d: "Second Dialog" in titles())
        shot("04-dialog-opened")
        second = window_css("Second Dialog")
        assert "active" in one(second).get_attribute("class")
        click(second + ' [data-class="BUTTON"][data-id="1"]')
        app_lines.wait_for("second closed")
        wait.until(lambda d: "Second Dialog" not in titles())

        # Resting the pointer on a row shows the program's info tip for it.
        row = one('[data-class="SysListView32"] .row[data-row="3"]')
        ActionChains(driver).move_to_element(row).move_by_offset(2, 0).perform()
        wait.until(lambda d: text_of('[data-class="SysListView32"] .tip') == "tip of row 3")
        shot("05-info-tip")

        # 100,000 rows: only the rows in view come, drawn as the list scrolls.
        rows_drawn = len(driver.find_elements(By.CSS_SELECTOR, '[data-class="SysListView32"] .row'))
        assert 0 < rows_drawn < 100, rows_drawn
        started = time.monotonic()
        driver.execute_script(
            "document.querySelector('[data-class=\"SysListView32\"] .body').scrollTop = 50000 * 16;")
        wait.until(lambda d: text_of('[data-class="SysListView32"] .row[data-row="50000"]') or "")
        print("scroll to row 50000: %.0f ms" % ((time.monotonic() - started) * 1000))
        assert text_of('[data-class="SysListView32"] .row[data-row="50000"]').startswith("row 50000")
        # A click on a row of the far end selects it in the program.
        click('[data-class="SysListView32"] .row[data-row="50002"]')
        wait.until(lambda d: d.execute_script(
            "const r = document.querySelector('[data-class=\"SysListView32\"] .row[data-row=\"50002\"]');"
            "return r !== null && r.classList.contains('selected');"))
        shot("06-scrolled")

        # A program that does not answer (stopped) keeps its last windows on
        # the page, and the others stay current meanwhile, across the page's
        # periodic full refresh (every second).
        other = start("nvdesktop_test_app", "10", "Other Test")
        other_lines = Lines(other.stdout)
        other_lines.wait_for("ready")
        wait.until(lambda d: window_css("Other Test") is not None)
        other_edit = window_css("Other Test") + ' [data-class="EDIT"][data-id="101"]'
        os.kill(app.pid, signal.SIGSTOP)
        try:
            typed = ""
            started = time.monotonic()
            while time.monotonic() - started < 2.5:
                typed += "x"
                click(other_edit)
                ActionChains(driver).send_keys("x").perform()
                WebDriverWait(driver, 5, poll_frequency=0.02).until(
                    lambda d: text_of(other_edit) == typed,
                    "typed %r, the page shows %r, the program said %r" % (
                        typed, text_of(other_edit), other_lines.seen))
            assert "Desktop Test" in titles()
        finally:
            os.kill(app.pid, signal.SIGCONT)
        shot("07-one-program-stopped")
        click(window_css("Other Test") + " .titlebar .close")
        other_lines.wait_for("closed")

        # The close box of the title bar ends the program's dialog.
        click('.window[data-class="#32770"] .titlebar .close')
        app_lines.wait_for("closed")
        assert app.wait(timeout=10) == 0
        wait.until(lambda d: not d.find_elements(By.CSS_SELECTOR, ".window"))
        shot("08-closed")

        # --- The shell, the dialog hook and the notes folder, through the page.

        def run(*argv):
            return subprocess.run([os.path.join(args.bin, argv[0])] + list(argv[1:]), env=env,
                                  capture_output=True, text=True, timeout=30)

        def note_of(item):
            out = run("nvexp", "show", item)
            return out.stdout[:-1] if out.returncode == 0 else None


        # Types into an edit through the page's keyboard focus and waits
        # until the program's text, as the page shows it, is `expected`.
        def type_into(css, keys, expected):
            click(css)
            ActionChains(driver).send_keys(keys).perform()
            wait.until(lambda d: text_of(css) == expected,
                       "typed %r, the page shows %r" % (keys, text_of(css)))

        out = run("nvinstall", "--from", os.path.abspath(args.bin), "--no-autostart")
        assert out.returncode == 0 and "registered the notes folder" in out.stdout, out
        home = env["HOME"]
        with open(os.path.join(home, "report.txt"), "w") as f:
            f.write("quarterly figures\n")

        # The note page: a property sheet of nvshell, its "Nivoras" tab, a
        # note typed into the page's edit, OK; the note is on the file.
        sheet = start("nvshell", "--properties", "C:\\report.txt")
        sheet_css = wait.until(lambda d: d.execute_script(
            "const t = document.querySelector('.window [data-class=\"SysTabControl32\"]');"
            "return t ? '.window[data-hwnd=\"' + t.closest('.window').dataset.hwnd + '\"]' : null;"))
        click_named(sheet_css + " .tab", "Nivoras")
        wait.until(lambda d: d.execute_script(
            "const t = document.querySelector(arguments[0] + ' .tab.selected');"
            "return t !== null && t.textContent === 'Nivoras';", sheet_css))
        # The page's note: the one multi-line edit the selected page shows
        # (beside the item's path).
        note_edit = wait.until(lambda d: d.execute_script(
            "const e = document.querySelectorAll(arguments[0] + ' [data-class=\"#32770\"] [data-class=\"EDIT\"].multi');"
            "return e.length === 1 ? '[data-hwnd=\"' + e[0].dataset.hwnd + '\"]' : null;", sheet_css))
        type_into(note_edit, "typed in the browser", "typed in the browser")
        shot("09-note-page")
        click(sheet_css + ' > .client > [data-class="BUTTON"][data-id="1"]')
        assert sheet.wait(timeout=10) == 0
        assert note_of("C:\\report.txt") == "typed in the browser", run("nvexp", "show", "C:\\report.txt")

        # The Save As note field: with the monitor and the dialog hook
        # running, nvpad's File > Save As shows the note window beside the
        # dialog; the name and the note typed through the page are saved.
        Lines(start("nvmon").stdout)
        out = run("nvmon", "--wait")
        assert out.returncode == 0, out
        hook_host = start("nvdlg")
        Lines(hook_host.stdout).wait_for("is installed", part=True)
        pad = start("nvpad")
        pad_css = '.window[data-hwnd="%s"]' % Lines(pad.stdout).wait_for(
            "nvpad: window ", part=True).split()[-1]
        click_named(pad_css + " .menutop", "File")
        click_named(".dropdown .item", "Save As...")
        wait.until(lambda d: "Save As" in titles() and "Nivora" in titles())
        dialog_css, field_css = window_css("Save As"), window_css("Nivora")
        # Beside the dialog, not over it: where the page places the two
        # windows (the programs' own positions and widths).
        dialog_box, field_box = (driver.execute_script(
            "const s = document.querySelector(arguments[0]).style;"
            "return [parseInt(s.left), parseInt(s.left) + parseInt(s.width)];", css) for css in (dialog_css, field_css))
        assert field_box[0] >= dialog_box[1] or field_box[1] <= dialog_box[0], (dialog_box, field_box)
        type_into(field_css + ' [data-class="EDIT"]', "the bank wants it", "the bank wants it")
        type_into(dialog_css + ' [data-class="EDIT"][data-id="1148"]', "letter.txt", "letter.txt")
        shot("10-save-as-note-field")
        click(dialog_css + ' > .client > [data-class="BUTTON"][data-id="1"]')
        wait.until(lambda d: "Save As" not in titles() and "letter.txt - nvpad" in titles())
        assert os.path.isfile(os.path.join(home, "letter.txt"))
        WebDriverWait(driver, 10, poll_frequency=0.1).until(
            lambda d: note_of("C:\\letter.txt") == "the bank wants it", "the typed note is not on letter.txt")

        # The notes folder: nvshell's desktop tree has it (the installer
        # registered it); selected on the page, its list shows both notes.
        shell = start("nvshell")
        shell_css = '.window[data-hwnd="%s"]' % Lines(shell.stdout).wait_for(
            "ready", part=True).split()[-2]
        # One click, while nvshell may still be filling its window.
        click_named(shell_css + ' [data-class="SysListView32"][data-id="100"] .row .cell', "QOR Nivoras")
        wait.until(lambda d: "QOR Nivoras" in titles(), "the notes folder did not open: %r" % titles())
        notes_rows = shell_css + ' [data-class="SysListView32"]:not([data-id="100"]) .row'

        def notes_listed(d):
            rows = d.execute_script(
                "return [...document.querySelectorAll(arguments[0])].map("
                "(r) => [...r.querySelectorAll('.cell')].map((c) => c.textContent).join(' | '));", notes_rows)
            return rows if len(rows) >= 2 else None
        flat = wait.until(notes_listed)
        # The folder's view sits in the right pane, beside the desktop tree.
        tree_right, view_left = driver.execute_script(
            "const t = document.querySelector(arguments[0] + ' [data-class=\"SysListView32\"][data-id=\"100\"]');"
            "const v = document.querySelector(arguments[0] + ' [data-class=\"SysListView32\"]:not([data-id=\"100\"])');"
            "return [t.getBoundingClientRect().right, v.getBoundingClientRect().left];", shell_css)
        assert view_left >= tree_right, (tree_right, view_left)
        # Its root: each note under the full path of its item.
        assert sorted(flat) == ["C:\\letter.txt", "C:\\report.txt"], flat
        shot("11-notes-folder")
        # Opening one shows its note.
        def note_shown(d):
            return d.execute_script(
                "return [...document.querySelectorAll(arguments[0] + ' [data-class=\"EDIT\"]')]"
                ".some((e) => e.textContent === 'typed in the browser');", shell_css)
        row = [r for r in driver.find_elements(By.CSS_SELECTOR, notes_rows) if r.text == "C:\\report.txt"][0]
        ActionChains(driver).double_click(row).perform()
        wait.until(note_shown, "the note of C:\\report.txt is not shown")
        shot("12-note-in-folder")

        click(shell_css + " .titlebar .close")
        assert shell.wait(timeout=10) == 0
        click(pad_css + " .titlebar .close")
        assert pad.wait(timeout=10) == 0
        for program in ("nvdlg", "nvmon"):
            out = run(program, "--stop")
            assert out.returncode == 0, out
    except Exception:
        failed = True
        traceback.print_exc()
        if driver is not None:
            try:
                driver.save_screenshot(os.path.join(args.artefacts, "failure.png"))
            except Exception:
                pass
    finally:
        if driver is not None:
            driver.quit()
        for child in children:
            if child.poll() is None:
                child.terminate()
                try:
                    child.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    child.kill()
        shutil.rmtree(work, ignore_errors=True)
    print("FAILED" if failed else "passed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
