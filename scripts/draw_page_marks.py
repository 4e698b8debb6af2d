#!/usr/bin/env python3
"""Draws the page's three PNG marks (original simple shapes) into ui/."""
import struct, zlib, sys, os

def png(path, w, h, pixel):
    raw = bytearray()
    for y in range(h):
        raw.append(0)
        for x in range(w):
            raw.extend(pixel(x, y, w, h))
    def chunk(t, d):
        return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xffffffff)
    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
    data += chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(data)

def logo(x, y, w, h):
    # An orange rounded square with a dark "T".
    cx, cy, r = x - w / 2 + 0.5, y - h / 2 + 0.5, w * 0.42
    ax, ay = abs(cx), abs(cy)
    c = 40
    inside = (ax <= r and ay <= r) and not (ax > r - c and ay > r - c and (ax - (r - c)) ** 2 + (ay - (r - c)) ** 2 > c * c)
    if not inside:
        return (0, 0, 0, 0)
    bar = -70 <= cy <= -40 and ax <= 70
    stem = ax <= 15 and -40 <= cy <= 75
    return (20, 21, 23, 255) if bar or stem else (255, 122, 26, 255)

def tux(x, y, w, h):
    # A plain egg shape: dark body, light belly.
    nx, ny = (x - w / 2) / (w * 0.45), (y - h * 0.52) / (h * 0.47)
    if nx * nx + ny * ny > 1:
        return (0, 0, 0, 0)
    bx, by = (x - w / 2) / (w * 0.28), (y - h * 0.62) / (h * 0.3)
    return (245, 240, 225, 255) if bx * bx + by * by <= 1 else (30, 30, 34, 255)

def android(x, y, w, h):
    # A green half-disc with two eyes.
    cx, cy = x - w / 2, y - h * 0.95
    r = h * 0.85
    if cx * cx + cy * cy > r * r or cy > 0:
        return (0, 0, 0, 0)
    for ex in (-w * 0.15, w * 0.15):
        if (cx - ex) ** 2 + (cy + r * 0.45) ** 2 < (h * 0.07) ** 2:
            return (255, 255, 255, 255)
    return (61, 220, 132, 255)

out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "ui")
png(os.path.join(out, "tovan-logo.png"), 256, 256, logo)
png(os.path.join(out, "tux.png"), 120, 143, tux)
png(os.path.join(out, "android.png"), 250, 141, android)
