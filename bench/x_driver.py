#!/usr/bin/env python3
"""A small X client for bench/app_figures.sh (Xlib and XTEST through ctypes, no extra packages).

  x_driver.py close PID          sends the app's window WM_DELETE_WINDOW as a window manager does
                                 and prints the seconds until the process PID has ended
  x_driver.py click X Y          clicks window pixel (X, Y) through XTEST and prints the seconds
                                 until the window's pixels changed (-1 after 10 s)
"""
import ctypes
import ctypes.util
import os
import sys
import time

x = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
xtst = ctypes.CDLL(ctypes.util.find_library("Xtst") or "libXtst.so.6")
Window = ctypes.c_ulong
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XDefaultRootWindow.restype = Window
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XQueryTree.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(Window), ctypes.POINTER(Window),
                         ctypes.POINTER(ctypes.POINTER(Window)), ctypes.POINTER(ctypes.c_uint)]
x.XGetWMProtocols.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                              ctypes.POINTER(ctypes.c_int)]
x.XTranslateCoordinates.argtypes = [ctypes.c_void_p, Window, Window, ctypes.c_int, ctypes.c_int,
                                    ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int),
                                    ctypes.POINTER(Window)]
x.XGetImage.restype = ctypes.c_void_p
x.XGetImage.argtypes = [ctypes.c_void_p, Window, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                        ctypes.c_ulong, ctypes.c_int]
x.XSendEvent.argtypes = [ctypes.c_void_p, Window, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
x.XFlush.argtypes = [ctypes.c_void_p]
x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
x.XFree.argtypes = [ctypes.c_void_p]
xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]


class XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", Window), ("c_class", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
                ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong),
                ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int),
                ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int)]


class XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", Window), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("l", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", XClientMessageEvent), ("pad", ctypes.c_long * 24)]


x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(XWindowAttributes)]
d = x.XOpenDisplay(None)
if not d:
    sys.exit("x_driver.py: cannot open the display")
root = x.XDefaultRootWindow(d)


def app_window():
    r, p, children, n = Window(), Window(), ctypes.POINTER(Window)(), ctypes.c_uint()
    x.XQueryTree(d, root, ctypes.byref(r), ctypes.byref(p), ctypes.byref(children), ctypes.byref(n))
    for i in range(n.value):
        a = XWindowAttributes()
        if not x.XGetWindowAttributes(d, children[i], ctypes.byref(a)) or a.map_state != 2:
            continue
        protocols, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_int()
        if x.XGetWMProtocols(d, children[i], ctypes.byref(protocols), ctypes.byref(count)) and count.value > 0:
            return children[i], a.width, a.height
    sys.exit("x_driver.py: no app window")


def pixels(w, width, height):
    image = x.XGetImage(d, w, 0, 0, width, height, 0xFFFFFFFF, 2)
    if not image:
        return b""
    i = XImage.from_address(image)
    data = ctypes.string_at(i.data, i.bytes_per_line * i.height)
    x.XFree(i.data)
    x.XFree(image)
    return data


command = sys.argv[1]
w, width, height = app_window()
if command == "close":
    pid = int(sys.argv[2])
    e = XEvent()
    e.xclient.type = 33  # ClientMessage
    e.xclient.window = w
    e.xclient.message_type = x.XInternAtom(d, b"WM_PROTOCOLS", 0)
    e.xclient.format = 32
    e.xclient.l[0] = x.XInternAtom(d, b"WM_DELETE_WINDOW", 0)
    start = time.monotonic()
    x.XSendEvent(d, w, 0, 0, ctypes.byref(e))
    x.XFlush(d)
    while os.path.exists("/proc/%d" % pid) and not open("/proc/%d/stat" % pid).read().split()[2] == "Z":
        if time.monotonic() - start > 10:
            print(-1)
            sys.exit(0)
        time.sleep(0.002)
    print("%.3f" % (time.monotonic() - start))
elif command == "click":
    px, py = int(sys.argv[2]), int(sys.argv[3])
    before = pixels(w, width, height)
    ox, oy, child = ctypes.c_int(), ctypes.c_int(), Window()
    x.XTranslateCoordinates(d, w, root, 0, 0, ctypes.byref(ox), ctypes.byref(oy), ctypes.byref(child))
    xtst.XTestFakeMotionEvent(d, -1, ox.value + px, oy.value + py, 0)
    start = time.monotonic()
    xtst.XTestFakeButtonEvent(d, 1, 1, 0)
    xtst.XTestFakeButtonEvent(d, 1, 0, 0)
    x.XFlush(d)
    while time.monotonic() - start < 10:
        if pixels(w, width, height) != before:
            print("%.3f" % (time.monotonic() - start))
            sys.exit(0)
    print(-1)
