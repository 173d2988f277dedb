#!/usr/bin/python3
"""The window as a screen reader sees it, for the real-window tests.

Finds the program's controls through AT-SPI by their accessible names (what a
person reads on the screen) and acts on them or reads them:

  ui.py PID press NAME [ROLE]   the control's first action (a click)
  ui.py PID focus NAME [ROLE]   gives it the keyboard focus
  ui.py PID has NAME [ROLE]     status 0 when a showing control has that name
  ui.py PID text NAME [ROLE]    its text (a field, the log)
  ui.py PID value NAME [ROLE]   its name and text, whichever it has
  ui.py PID cells NAME          a table's rows, cells separated by tabs
  ui.py PID labels              every showing label's text, one a line
  ui.py PID focused             the focused control: role, then name
  ui.py PID checked NAME        status 0 when the radio/check is checked
  ui.py PID enabled NAME [ROLE] status 0 when the control can be used now
  ui.py PID extents NAME [ROLE] its x, y, width and height on the screen
  ui.py PID overlaps            the showing controls of the frame that lie
                                outside it or over one another (none: status 0)
  ui.py PID list ROLE           every showing control of ROLE, one a line: its
                                x, y, width and height, then a tab and what
                                it shows (its text, value or name)
  ui.py PID tab NAME            shows the notebook page whose tab is NAME

NAME may end with "*" to match names that begin with the rest. Every search
visits a bounded number of objects; the caller's wait_for repeats it.
"""
import sys

import pyatspi

MAX_VISITS = 20000


def application(pid):
    desktop = pyatspi.Registry.getDesktop(0)
    for k in range(desktop.childCount):
        app = desktop.getChildAtIndex(k)
        try:
            if app is not None and app.get_process_id() == pid:
                return app
        except Exception:
            continue
    return None


def walk(root):
    """Every showing object under root, depth first, bounded."""
    stack = [root]
    visits = 0
    while stack and visits < MAX_VISITS:
        node = stack.pop()
        visits += 1
        if node is None:
            continue
        yield node
        try:
            count = node.childCount
        except Exception:
            continue
        # Tables with many rows: their cells are reached through the table.
        if node.getRole() == pyatspi.ROLE_TABLE_CELL:
            continue
        for k in reversed(range(min(count, 2000))):
            try:
                stack.append(node.getChildAtIndex(k))
            except Exception:
                pass


def showing(node):
    try:
        return node.getState().contains(pyatspi.STATE_SHOWING)
    except Exception:
        return False


def name_matches(node, name):
    try:
        own = node.name or ""
    except Exception:
        return False
    if name.endswith("*"):
        return own.startswith(name[:-1])
    return own == name


def role_matches(node, role):
    if not role:
        # A field's label carries the field's name too: the control is meant.
        try:
            return node.getRole() != pyatspi.ROLE_LABEL
        except Exception:
            return False
    try:
        return node.getRoleName() == role
    except Exception:
        return False


def find(app, name, role=None):
    for node in walk(app):
        if name_matches(node, name) and role_matches(node, role) and showing(node):
            return node
    return None


def text_of(node):
    try:
        text = node.queryText()
        return text.getText(0, text.characterCount)
    except NotImplementedError:
        return None


def extents(node):
    box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return box.x, box.y, box.width, box.height


def overlaps(app):
    """Showing leaf controls that leave their frame or cover one another."""
    frames = [n for n in walk(app) if n.getRole() == pyatspi.ROLE_FRAME and showing(n)]
    if not frames:
        return ["no frame"]
    frame = frames[0]
    fx, fy, fw, fh = extents(frame)
    leaf_roles = {
        pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_RADIO_BUTTON, pyatspi.ROLE_CHECK_BOX,
        pyatspi.ROLE_TEXT, pyatspi.ROLE_LABEL, pyatspi.ROLE_ENTRY, pyatspi.ROLE_LINK,
    }
    leaves = []
    for node in walk(frame):
        if node.getRole() in leaf_roles and showing(node):
            x, y, w, h = extents(node)
            if w <= 0 or h <= 0:
                continue
            leaves.append((node, (x, y, w, h)))
    problems = []
    for node, (x, y, w, h) in leaves:
        if x < fx or y < fy or x + w > fx + fw or y + h > fy + fh:
            problems.append("outside the frame: %s '%s' at %s" % (node.getRoleName(), node.name,
                                                                  (x, y, w, h)))
    for i in range(len(leaves)):
        for j in range(i + 1, len(leaves)):
            (a, (ax, ay, aw, ah)), (b, (bx, by, bw, bh)) = leaves[i], leaves[j]
            # A label inside a button, or a text inside its field, belongs to it.
            if a.parent == b or b.parent == a:
                continue
            if ax < bx + bw and bx < ax + aw and ay < by + bh and by < ay + ah:
                problems.append("overlap: %s '%s' %s and %s '%s' %s" % (
                    a.getRoleName(), a.name, (ax, ay, aw, ah), b.getRoleName(), b.name,
                    (bx, by, bw, bh)))
    return problems


def table_rows(table):
    t = table.queryTable()
    rows = []
    for r in range(min(t.nRows, 500)):
        cells = []
        for c in range(min(t.nColumns, 40)):
            cell = t.getAccessibleAt(r, c)
            value = ""
            if cell is not None:
                value = text_of(cell)
                if value is None or value == "":
                    value = cell.name or ""
                    if not value:
                        try:
                            value = str(int(cell.queryValue().currentValue))
                        except Exception:
                            value = ""
            cells.append(value)
        rows.append("\t".join(cells))
    return rows


def shown_value(node):
    """What a control shows: its text, else its number, else its name."""
    text = text_of(node)
    if text:
        return text
    try:
        return "%g" % node.queryValue().currentValue
    except Exception:
        return node.name or ""


def main(argv):
    pid = int(argv[1])
    command = argv[2]
    app = application(pid)
    if app is None:
        return 3
    if command == "labels":
        for node in walk(app):
            if node.getRole() == pyatspi.ROLE_LABEL and showing(node) and node.name:
                print(node.name)
        return 0
    if command == "overlaps":
        problems = overlaps(app)
        for p in problems:
            print(p)
        return 1 if problems else 0
    if command == "list":
        for node in walk(app):
            if role_matches(node, argv[3]) and showing(node):
                print("%d %d %d %d\t%s" % (extents(node) + (shown_value(node),)))
        return 0
    if command == "focused":
        for node in walk(app):
            try:
                if node.getState().contains(pyatspi.STATE_FOCUSED):
                    print(node.getRoleName())
                    print(node.name or "")
                    return 0
            except Exception:
                pass
        return 1
    name = argv[3]
    role = argv[4] if len(argv) > 4 else None
    if command == "cells":
        # The list's scrolled pane carries its name too: the table is meant.
        for node in walk(app):
            if name_matches(node, name) and showing(node):
                try:
                    rows = table_rows(node)
                except NotImplementedError:
                    continue
                for row in rows:
                    print(row)
                return 0
        return 1
    node = find(app, name, role)
    if node is None:
        return 1
    if command == "has":
        return 0
    if command == "tab":
        # A notebook's tabs are the children its selection picks from.
        if node.getRole() != pyatspi.ROLE_PAGE_TAB:
            return 2
        return 0 if node.parent.querySelection().selectChild(node.getIndexInParent()) else 2
    if command == "press":
        action = node.queryAction()
        if action.nActions < 1:
            return 2
        return 0 if action.doAction(0) else 2
    if command == "focus":
        return 0 if node.queryComponent().grabFocus() else 2
    if command == "text":
        text = text_of(node)
        if text is None:
            return 2
        sys.stdout.write(text)
        return 0
    if command == "value":
        text = text_of(node)
        print(text if text else node.name)
        return 0
    if command == "extents":
        print("%d %d %d %d" % extents(node))
        return 0
    if command == "enabled":
        return 0 if node.getState().contains(pyatspi.STATE_SENSITIVE) else 1
    if command == "checked":
        return 0 if node.getState().contains(pyatspi.STATE_CHECKED) else 1
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
