#!/usr/bin/python3
"""Runs the Orca screen reader against the client's window and checks what
it says: run under an X server and a private D-Bus session bus.

    orca_speaks.py CHAT_HOST

CHAT_HOST is the window beside a TLS line server it trusts, commanded on its
standard input. Orca's speech goes through speech-dispatcher to a generic
module that appends every utterance to a file, which is what is checked.
Exits 0 when every scenario is heard as a user needs it, 1 when not, 77 when
Orca is not installed.
"""
import fcntl
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ORCA = shutil.which("orca")
if ORCA is None:
    print("skip: Orca is not installed; scripts/install-deps test installs orca, "
          "speech-dispatcher and python3-pyatspi")
    sys.exit(77)

from atspi_client import (APP_NAME, Atspi, application_names, closed_loopback_port, find_application, log_text,
                          stop, wait_for)


def take_turn_with_other_runs(timeout_s=200):
    """Orca starts only where no other Orca of the same user runs, so runs of
    this check on one machine (two builds' suites side by side, say) take
    turns: the lock is held until the process ends. Returns None where the
    lock is not had in time or the user's own Orca runs, with why."""
    lock = open(pathlib.Path(tempfile.gettempdir()) / f"telk-orca-check-{os.getuid()}.lock", "w")

    def take():
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return True
        except BlockingIOError:
            return False

    if not wait_for(take, timeout_s, 0.2):
        return None, f"another run of this check held the machine's Orca for more than {timeout_s} s"
    others = subprocess.run(["pgrep", "-u", str(os.getuid()), "-x", "orca"], stdout=subprocess.PIPE, text=True)
    if others.stdout.split():
        return None, "another Orca runs for this user, and Orca runs once per user: stop it to run this check"
    return lock, None


def private_session(work):
    """Private runtime, configuration and data folders, known to the bus
    before anything it starts (the accessibility bus, Orca's helpers)."""
    folders = {}
    for variable, name in (("XDG_RUNTIME_DIR", "runtime"), ("XDG_CONFIG_HOME", "config"),
                           ("XDG_DATA_HOME", "data"), ("XDG_CACHE_HOME", "cache")):
        folder = work / name
        folder.mkdir(mode=0o700)
        folders[variable] = str(folder)
    os.environ.update(folders)
    subprocess.run(["dbus-update-activation-environment", "DISPLAY", *folders], check=True)


def capture_speech(work):
    """speech-dispatcher, started by Orca, speaks through a module that
    appends each utterance to a file and plays nothing."""
    speech = work / "speech.txt"
    speech.touch()
    config = work / "config" / "speech-dispatcher"
    (config / "modules").mkdir(parents=True)
    (config / "speechd.conf").write_text(
        f'LogLevel 3\nLogDir "{work}"\nTimeout 2\n'
        'AudioOutputMethod "alsa"\nAudioALSADevice "null"\n'
        'AddModule "capture" "sd_generic" "capture.conf"\nDefaultModule capture\n')
    (config / "modules" / "capture.conf").write_text(
        f'GenericExecuteSynth "echo \\\'$DATA\\\' >> {speech}"\n'
        'AddVoice "en" "MALE1" "default"\nDefaultVoice "default"\n')
    return speech


class Speech:
    """What Orca has said, read from the file; `mark` starts a scenario."""

    def __init__(self, path):
        self.path = path
        self.start = 0

    def text(self):
        return self.path.read_text(errors="replace")[self.start:]

    def mark(self):
        self.start = len(self.path.read_text(errors="replace"))

    def wait_for(self, wanted, timeout_s=15):
        return wait_for(lambda: wanted in self.text(), timeout_s)

    def settle(self, quiet_s=3.0, timeout_s=30):
        """Waits until nothing more has been said for quiet_s."""
        deadline = time.monotonic() + timeout_s
        said, since = self.text(), time.monotonic()
        while time.monotonic() < deadline:
            time.sleep(0.2)
            now = self.text()
            if now != said:
                said, since = now, time.monotonic()
            elif time.monotonic() - since >= quiet_s:
                break
        return said


class Host:
    def __init__(self, binary):
        environment = dict(os.environ, QT_QPA_PLATFORM="xcb", QT_ACCESSIBILITY="1",
                           QT_XCB_GL_INTEGRATION="none")
        self.process = subprocess.Popen([binary], env=environment, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        self.port = int(self.process.stdout.readline().split()[1])

    def command(self, text):
        self.process.stdin.write(text + "\n")
        self.process.stdin.flush()
        self.process.stdout.readline()


def named_controls(app):
    found, pending = {}, [app]
    while pending:
        node = pending.pop()
        if node.get_name():
            found.setdefault(node.get_name(), node)
        pending.extend(c for c in (node.get_child_at_index(i) for i in range(node.get_child_count())) if c)
    return found


def type_keys(text):
    for character in text:  # printable ASCII: its keysym is its code
        Atspi.generate_keyboard_event(ord(character), None, Atspi.KeySynthType.SYM)
        time.sleep(0.05)


def give_focus(control):
    """Asks for the focus on control and waits until it has it: the X server
    delivers the focus a moment after the request."""
    Atspi.Component.grab_focus(control)
    return wait_for(lambda: control.get_state_set().contains(Atspi.StateType.FOCUSED), 10)


def press_return():
    Atspi.generate_keyboard_event(0xff0d, None, Atspi.KeySynthType.SYM)  # XK_Return


def stop_speech_dispatcher(work):
    pid_file = work / "runtime" / "speech-dispatcher" / "pid" / "speech-dispatcher.pid"
    try:
        os.kill(int(pid_file.read_text().strip()), signal.SIGTERM)
    except (OSError, ValueError):
        pass


def run_scenarios(host, speech, failures):
    def check(scenario, condition, detail):
        print(("ok  " if condition else "FAIL"), scenario, f"(heard: {' '.join(speech.text().split())!r})")
        if not condition:
            failures.append(f"{scenario}: {detail}\n  heard: {speech.text()!r}")

    app = wait_for(find_application, 60)
    if app is None:
        failures.append(f"no application named {APP_NAME} on the accessibility bus (there: {application_names()})")
        return
    controls = wait_for(lambda: (lambda c: c if "Chat log" in c else None)(named_controls(app)), 10)
    log, message = controls["Chat log"], controls["Message"]

    speech.mark()
    Atspi.EditableText.set_text_contents(controls["Port"], str(host.port))
    Atspi.Action.do_action(controls["Connect"], 0)
    heard = speech.wait_for("Connected to server")
    check("the connection's entries are heard", heard, "no 'Connected to server'")

    speech.mark()
    check("Message takes the focus", give_focus(message), "the message field never got the focus")
    host.command("send <user5> hello")
    check("a line arriving with focus in Message is heard",
          speech.wait_for("<user5> hello"), "'[Server] <user5> hello' was not said")

    speech.mark()
    check("the log takes the focus", give_focus(log), "the log never got the focus")
    host.command("send from the other side")
    check("a line arriving with focus in the log is heard",
          speech.wait_for("from the other side"), "the line was not said")

    speech.settle()
    speech.mark()
    host.command("burst 200")
    said = speech.wait_for("burst line 200", 20) and speech.settle()
    utterances = said.count("notification") if said else 0
    check("a burst of 200 lines gives a few utterances with the newest heard",
          said and 1 <= utterances <= 4, f"{utterances} notifications")

    speech.mark()
    check("Message takes the focus back", give_focus(message), "the message field never got the focus")
    # A person types once the reader has said where the focus is.
    check("the focus in Message is heard", speech.wait_for("Message"), "the focus in Message was not said")
    type_keys("typed by me")
    press_return()
    sent = wait_for(lambda: "[You] typed by me" in log_text(log), 10)
    said = speech.settle()
    check("the user's own line is sent and not announced",
          sent and "[You]" not in said, "a [You] entry was said" if sent else "the line never reached the log")
    check("the user's typing is echoed as before", "t y p e d" in " ".join(said.split()),
          "no typed key was echoed")

    speech.mark()
    host.command("close")
    check("the server stopping is heard", speech.wait_for("Disconnected from server"),
          "'[System] Disconnected from server' was not said")

    speech.settle()
    speech.mark()
    with closed_loopback_port() as refused:
        Atspi.EditableText.set_text_contents(controls["Port"], str(refused.getsockname()[1]))
        Atspi.Action.do_action(controls["Connect"], 0)
        check("a refused connection is heard", speech.wait_for("Connection refused"),
              "'[Error] Connection refused' was not said")


def main():
    lock, why = take_turn_with_other_runs()
    if lock is None:
        print("FAIL:", why)
        return 1
    work = pathlib.Path(tempfile.mkdtemp(prefix="telk-orca-"))
    orca = host = None
    failures = []
    try:
        private_session(work)
        speech = Speech(capture_speech(work))
        # No --replace: that would end every other Orca on the machine.
        orca = subprocess.Popen([ORCA, "--debug-file", str(work / "orca-debug.txt")],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # The screen reader is running, as a blind user's desktop has it,
        # before the client starts.
        if speech.wait_for("Screen reader on", 60):
            host = Host(sys.argv[1])
            run_scenarios(host, speech, failures)
        else:
            failures.append("Orca never said 'Screen reader on'")
    finally:
        for process in (host.process if host else None, orca):
            if process is not None:
                stop(process)
        stop_speech_dispatcher(work)
    return finish(work, failures)


def finish(work, failures):
    for failure in failures:
        print("FAIL:", failure)
    if failures:
        print(f"Orca's debug log and speech are kept in {work}")
    else:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
