"""Opens one marlo screen in a real PyDM window and reports on it as JSON
lines on standard output. Runs with the screens venv's Python under an X
server (DISPLAY set by the caller); test_screens.py drives it.

    screen_probe.py open SCREEN --macros P=...,BOARD=0 --shot OUT.png
        [--ignore PV ...] [--need-data PV ...] [--timeout S]
        [--expect-disconnected [--then-connected]]

Reports, each one JSON line:
  {"event": "connected", ...}     every widget channel is connected (and
                                  the plots of --need-data PVs draw data); then a
                                  screenshot (ImageMagick `import -window
                                  root`) with its pixel statistics
  {"event": "disconnected", ...}  with --expect-disconnected: the window is
                                  shown, every widget still disconnected;
                                  screenshot; then, with --then-connected,
                                  it waits on until everything connects
  {"event": "timeout", ...}       what is still missing at the deadline

    screen_probe.py stats IMAGE.png --grid ROWSxCOLS --colour RRGGBB [RRGGBB ...]

prints, per colour and grid cell, the number of pixels near that colour.
"""
import argparse
import json
import subprocess
import sys
import time


def emit(**fields):
    print(json.dumps(fields), flush=True)


def image_stats(path):
    """Distinct colours and the share of pixels that differ from the most
    common one (the background)."""
    from qtpy.QtGui import QImage
    import numpy as np
    image = QImage(path)
    if image.isNull():
        return {"valid": False}
    image = image.convertToFormat(QImage.Format_RGB32)
    h, w = image.height(), image.width()
    buf = image.constBits()
    buf.setsize(h * image.bytesPerLine())
    pixels = np.frombuffer(buf, dtype=np.uint32).reshape(h, image.bytesPerLine() // 4)[:, :w]
    values, counts = np.unique(pixels, return_counts=True)
    return {"valid": True, "width": w, "height": h, "colours": int(len(values)),
            "foreground": float(1.0 - counts.max() / pixels.size)}


def colour_per_cell(path, rows, cols, colour, tolerance=40):
    from qtpy.QtGui import QImage
    import numpy as np
    image = QImage(path).convertToFormat(QImage.Format_RGB32)
    h, w = image.height(), image.width()
    buf = image.constBits()
    buf.setsize(h * image.bytesPerLine())
    px = np.frombuffer(buf, dtype=np.uint8).reshape(h, image.bytesPerLine())[:, :w * 4]
    px = px.reshape(h, w, 4).astype(int)
    target = [(colour >> 0) & 0xFF, (colour >> 8) & 0xFF, (colour >> 16) & 0xFF]  # BGRA
    near = (np.abs(px[:, :, :3] - target).max(axis=2) <= tolerance)
    cells = []
    for r in range(rows):
        for c in range(cols):
            cells.append(int(near[r * h // rows:(r + 1) * h // rows,
                                  c * w // cols:(c + 1) * w // cols].sum()))
    return cells


class ScreenWatch:
    """Tracks the connection state of every channel of every PyDM widget of
    a display, through PyDM channels of its own on the same addresses."""

    def __init__(self, display, ignore):
        from pydm.widgets.channel import PyDMChannel
        from qtpy.QtWidgets import QWidget
        self.state = {}
        self.watchers = []
        self.plots = []
        self.widgets = []
        widgets = [display] + display.findChildren(QWidget)
        for widget in widgets:
            channels = getattr(widget, "channels", None)
            if not callable(channels):
                continue
            if hasattr(widget, "_curves") or hasattr(widget, "getImageItem"):
                self.plots.append(widget)
            watched = False
            for channel in channels() or []:
                address = getattr(channel, "address", None)
                if not address or any(address.endswith(pv) for pv in ignore):
                    continue
                watched = True
                if address in self.state:
                    continue
                self.state[address] = False
                watcher = PyDMChannel(address=address,
                                      connection_slot=self._slot(address))
                watcher.connect()
                self.watchers.append(watcher)
            # An image view's own flag follows only its width channel (these
            # screens give the width as a number); its image channel is
            # watched above like every other.
            if watched and hasattr(widget, "_connected") and not hasattr(widget, "getImageItem"):
                self.widgets.append(widget)

    def _slot(self, address):
        def changed(connected):
            self.state[address] = bool(connected)
        return changed

    def missing(self):
        return sorted(a for a, ok in self.state.items() if not ok)

    def connected(self):
        return sorted(a for a, ok in self.state.items() if ok)

    def widgets_disconnected(self):
        """Widgets that show themselves disconnected (PyDM's own flag)."""
        return sorted(w.objectName() or type(w).__name__ for w in self.widgets if not w._connected)

    def undrawn(self):
        """Plots holding data that their view does not show yet: the view
        follows new data on a later pass of the event loop."""
        waiting = []
        for plot in self.plots:
            if hasattr(plot, "getImageItem"):
                continue
            for curve in plot._curves:
                x, _ = curve.getData()
                view = curve.getViewBox()     # each y axis has a view of its own
                if x is None or not len(x) or view is None:
                    continue
                (x_low, x_high), _ = view.viewRange()
                if x_low > x.min() or x_high < x.max():
                    waiting.append(curve.y_address)
        return waiting

    def texts(self, display):
        """What each named PyDM label and choice shows."""
        from pydm.widgets import PyDMEnumComboBox, PyDMLabel
        shown = {w.objectName(): w.text() for w in display.findChildren(PyDMLabel) if w.objectName()}
        shown.update({w.objectName(): w.currentText()
                      for w in display.findChildren(PyDMEnumComboBox) if w.objectName()})
        return shown

    def plot_points(self):
        """Points each waveform plot draws for each of its curves, and
        pixels each image view draws."""
        points = {}
        for plot in self.plots:
            if hasattr(plot, "getImageItem"):
                image = plot.getImageItem().image
                points[plot.imageChannel] = 0 if image is None else int(image.size)
                continue
            for curve in plot._curves:
                _, y = curve.getData()
                points[curve.y_address] = 0 if y is None else int(len(y))
        return points


def open_screen(args):
    from pydm import PyDMApplication
    from qtpy.QtCore import QTimer

    macros = dict(kv.split("=", 1) for kv in args.macros.split(",") if kv)
    app = PyDMApplication(ui_file=args.screen, macros=macros, hide_nav_bar=True,
                          hide_menu_bar=True, hide_status_bar=True)
    window = app.main_window
    display = window.display_widget()
    watch = ScreenWatch(display, args.ignore)
    deadline = time.monotonic() + args.timeout
    phase = {"name": "disconnected" if args.expect_disconnected else "connected", "shown": 0}

    def shoot():
        app.processEvents()
        window.repaint()
        app.processEvents()
        subprocess.run(["import", "-window", "root", args.shot], check=True)
        return image_stats(args.shot)

    def finish(code):
        timer.stop()
        app.exit(code)

    def check():
        if phase["name"] == "disconnected":
            # Once the window is on the screen (and has had a tick to
            # paint) every widget shows its state without any IOC.
            handle = window.windowHandle()
            if handle is not None and handle.isExposed():
                phase["shown"] += 1
            if phase["shown"] >= 2:
                emit(event="disconnected", missing=watch.missing(), connected=watch.connected(),
                     widgets_connected=[w.objectName() for w in watch.widgets if w._connected],
                     widgets=len(watch.widgets),
                     texts=watch.texts(display), shot=args.shot, stats=shoot())
                if not args.then_connected:
                    return finish(0)
                phase["name"] = "connected"
                args.shot = args.shot.replace(".png", "-connected.png")
            return
        points = watch.plot_points()
        waiting = [a for a, n in points.items() if n == 0 and any(a.endswith(pv) for pv in args.need_data)]
        if not (watch.missing() or watch.widgets_disconnected() or waiting or watch.undrawn()):
            emit(event="connected", channels=len(watch.state), widgets=len(watch.widgets), plots=points,
                 texts=watch.texts(display), shot=args.shot, stats=shoot())
            return finish(0)
        if time.monotonic() > deadline:
            emit(event="timeout", missing=watch.missing(), plots=points, no_data=waiting,
                 undrawn=watch.undrawn(),
                 widgets_disconnected=watch.widgets_disconnected())
            return finish(1)

    timer = QTimer()
    timer.timeout.connect(check)
    timer.start(100)
    window.show()
    window.move(0, 0)
    window.resize(1580, 980)
    return app.exec_()


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="cmd", required=True)
    op = sub.add_parser("open")
    op.add_argument("screen")
    op.add_argument("--macros", default="")
    op.add_argument("--shot", required=True)
    op.add_argument("--ignore", nargs="*", default=[], help="PVs not to wait for")
    op.add_argument("--need-data", nargs="*", default=[], help="PVs whose plots must show data")
    op.add_argument("--timeout", type=float, default=60.0)
    op.add_argument("--expect-disconnected", action="store_true")
    op.add_argument("--then-connected", action="store_true")
    st = sub.add_parser("stats")
    st.add_argument("image")
    st.add_argument("--grid", default="1x1")
    st.add_argument("--colour", nargs="+", required=True, help="RRGGBB ...")
    args = parser.parse_args(argv)
    if args.cmd == "open":
        return open_screen(args)
    from qtpy.QtGui import QGuiApplication
    app = QGuiApplication(["stats"])  # QImage needs no window, only Qt set up
    rows, cols = (int(n) for n in args.grid.split("x"))
    emit(event="stats", stats=image_stats(args.image),
         cells={c: colour_per_cell(args.image, rows, cols, int(c, 16)) for c in args.colour})
    del app
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
