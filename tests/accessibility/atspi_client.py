"""What the accessibility checks share: the AT-SPI client library, waiting,
finding the client's window on the bus, a port that refuses, and ending
the processes they start."""
import socket
import subprocess
import sys
import time

try:
    import gi
    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi  # noqa: F401 (used by the importers)
except (ImportError, ValueError) as error:
    print(f"FAIL: no AT-SPI client library ({error}): install the Debian packages gir1.2-atspi-2.0 "
          "and python3-gi (scripts/install-deps test installs them)")
    sys.exit(1)

APP_NAME = "telk-chat-client"


def wait_for(what, timeout_s, step_s=0.1):
    """The first true value what() gives within timeout_s, or None."""
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        found = what()
        if found:
            return found
        time.sleep(step_s)
    return None


def application_names():
    desktop = Atspi.get_desktop(0)
    return [desktop.get_child_at_index(i).get_name() for i in range(desktop.get_child_count())]


def find_application():
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and app.get_name() == APP_NAME:
            return app
    return None


def walk(node, found):
    found.append(node)
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is not None:
            walk(child, found)
    return found


def log_text(log):
    return Atspi.Text.get_text(log, 0, Atspi.Text.get_character_count(log))


def closed_loopback_port():
    """A port where connections are refused: bound, never listened on, and
    held until the socket is closed, so no other test can take it."""
    held = socket.socket()
    held.bind(("127.0.0.1", 0))
    return held


def stop(process):
    """Ends a child process: asked first, then killed."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
