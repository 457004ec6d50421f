#!/usr/bin/python3
"""Reads the real program's accessibility tree over AT-SPI, as a screen
reader does: run under an X server and a D-Bus session bus.

    read_tree.py BINARY

Exits 0 when the named controls are there and the log reads through its
Text interface, 1 when not or when no AT-SPI client library is installed.
"""
import os
import subprocess
import sys

from atspi_client import APP_NAME, Atspi, closed_loopback_port, find_application, log_text, stop, wait_for, walk


def by_name(nodes, name):
    matches = [node for node in nodes if node.get_name() == name]
    return matches[0] if matches else None




def labelled_by(node):
    names = []
    for relation in node.get_relation_set():
        if relation.get_relation_type() == Atspi.RelationType.LABELLED_BY:
            for i in range(relation.get_n_targets()):
                names.append(relation.get_target(i).get_name())
    return names


def main():
    binary = sys.argv[1]
    environment = dict(os.environ, QT_QPA_PLATFORM="xcb", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
                       QT_ACCESSIBILITY="1", QT_XCB_GL_INTEGRATION="none")
    client = subprocess.Popen([binary], env=environment)
    failures = []
    try:
        app = wait_for(find_application, 60)
        if app is None:
            print(f"FAIL: no application named {APP_NAME} on the accessibility bus")
            return 1
        nodes = wait_for(lambda: (lambda n: n if by_name(n, "Chat log") else None)(walk(app, [])), 10)
        nodes = nodes or walk(app, [])
        seen = sorted(f"{node.get_role_name()} '{node.get_name()}'" for node in nodes if node.get_name())
        print("named objects:", "; ".join(seen))

        expected = {"Host": "text", "Port": "text", "Message": "text", "Chat log": "text",
                    "Transparency": "slider", "Connect": "push button", "Send": "push button",
                    "BG Color": "push button", "Text Color": "push button"}
        for name, role in expected.items():
            node = by_name(nodes, name)
            if node is None:
                failures.append(f"no object named '{name}'")
            elif node.get_role_name() != role:
                failures.append(f"'{name}' is a {node.get_role_name()}, not a {role}")
        for name, caption in {"Host": "Host:", "Port": "Port:", "Transparency": "Transparency:"}.items():
            node = by_name(nodes, name)
            if node is not None and caption not in labelled_by(node):
                failures.append(f"'{name}' is not labelled by '{caption}' ({labelled_by(node)})")

        # Make an entry as a user of a screen reader would: fill in the port
        # and press Connect; nothing listens there, so the attempt fails.
        port = by_name(nodes, "Port")
        connect = by_name(nodes, "Connect")
        log = by_name(nodes, "Chat log")
        if port and connect and log:
            held = closed_loopback_port()
            free_port = held.getsockname()[1]
            Atspi.EditableText.set_text_contents(port, str(free_port))
            Atspi.Action.do_action(connect, 0)
            wanted = f"[System] Connecting to localhost:{free_port}..."
            text = wait_for(lambda: (lambda t: t if "[Error] " in t else None)(log_text(log)), 10)
            text = text or log_text(log)
            print("the log reads:", repr(text))
            if wanted not in text:
                failures.append(f"the log's text does not read '{wanted}'")
            if "[Error] " not in text:
                failures.append("the log's text has no [Error] entry")
    finally:
        stop(client)

    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
