#!/usr/bin/env python3
"""Draws the shutdown dialog's five pictures as XPM files.

They have no transparent colour and are drawn for the dialog's white panel:
the information picture (42 x 42, a blue lower-case "i" in a pale blue speech
bubble) and four 24 x 24 row pictures: a red rounded square with a white
power symbol, a green one with a white ring of short rays, an orange one with
a white key outline, and a yellow warning triangle with a black exclamation
mark. Run it from this folder to write the files; the program compiles them
in (picture_store.cpp).
"""

import math

PALETTE = {
    "w": "#FFFFFF",  # the panel's white
    "p": "#D6E8FA",  # pale blue bubble
    "e": "#7FA8D8",  # bubble edge
    "b": "#1F5FBF",  # blue "i"
    "r": "#D03A2A",  # red square
    "g": "#3A9E3A",  # green square
    "o": "#E8891C",  # orange square
    "y": "#F5C518",  # yellow triangle
    "k": "#202020",  # black mark and edges
}


def blank(size):
    return [["w" for _ in range(size)] for _ in range(size)]


def put(pixels, x, y, colour):
    size = len(pixels)
    if 0 <= x < size and 0 <= y < size:
        pixels[y][x] = colour


def rounded_square(pixels, colour, radius=4):
    size = len(pixels)
    for y in range(size):
        for x in range(size):
            cx = min(max(x, radius), size - 1 - radius)
            cy = min(max(y, radius), size - 1 - radius)
            if (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2:
                pixels[y][x] = colour


def ring(pixels, cx, cy, inner, outer, colour, skip=None):
    size = len(pixels)
    for y in range(size):
        for x in range(size):
            d = math.hypot(x - cx, y - cy)
            if inner <= d <= outer:
                angle = math.degrees(math.atan2(x - cx, cy - y)) % 360
                if skip is None or not (skip[0] <= angle or angle <= skip[1]):
                    pixels[y][x] = colour


def line(pixels, x1, y1, x2, y2, colour, width=1):
    steps = max(abs(x2 - x1), abs(y2 - y1), 1)
    for i in range(steps + 1):
        x = round(x1 + (x2 - x1) * i / steps)
        y = round(y1 + (y2 - y1) * i / steps)
        for dx in range(width):
            put(pixels, x + dx, y, colour)


def info():
    pixels = blank(42)
    for y in range(42):
        for x in range(42):
            d = math.hypot((x - 21) / 19, (y - 18) / 15)
            if d <= 1:
                pixels[y][x] = "e" if d > 0.9 else "p"
    for y in range(31, 40):  # the bubble's tail
        for x in range(10, 10 + (40 - y)):
            if pixels[y][x] == "w":
                pixels[y][x] = "p" if x > 10 else "e"
    for y in range(8, 12):
        for x in range(19, 24):
            pixels[y][x] = "b"
    for y in range(14, 28):
        for x in range(19, 24):
            pixels[y][x] = "b"
    for x in range(16, 27):
        pixels[27][x] = "b"
        pixels[28][x] = "b"
    return pixels


def power():
    pixels = blank(24)
    rounded_square(pixels, "r")
    ring(pixels, 11.5, 12.5, 5, 6.6, "w", skip=(325, 35))
    line(pixels, 11, 4, 11, 12, "w", width=2)
    return pixels


def restart():
    pixels = blank(24)
    rounded_square(pixels, "g")
    ring(pixels, 11.5, 11.5, 3.2, 4.6, "w")
    for step in range(8):
        angle = math.radians(step * 45)
        x1 = 11.5 + 6.5 * math.sin(angle)
        y1 = 11.5 - 6.5 * math.cos(angle)
        x2 = 11.5 + 9 * math.sin(angle)
        y2 = 11.5 - 9 * math.cos(angle)
        line(pixels, round(x1), round(y1), round(x2), round(y2), "w")
    return pixels


def key():
    pixels = blank(24)
    rounded_square(pixels, "o")
    ring(pixels, 8, 12, 2.2, 3.6, "w")
    line(pixels, 12, 11, 19, 11, "w")
    line(pixels, 12, 13, 19, 13, "w")
    line(pixels, 19, 11, 19, 16, "w")
    line(pixels, 16, 13, 16, 15, "w")
    return pixels


def alert():
    pixels = blank(24)
    for y in range(2, 22):
        half = (y - 2) * 11 / 19
        for x in range(24):
            if abs(x - 11.5) <= half + 0.5:
                edge = abs(x - 11.5) > half - 1 or y >= 21
                pixels[y][x] = "k" if edge else "y"
    line(pixels, 11, 8, 11, 15, "k", width=2)
    line(pixels, 11, 17, 11, 18, "k", width=2)
    return pixels


def write_xpm(name, pixels):
    size = len(pixels)
    used = sorted({c for row in pixels for c in row})
    with open(f"{name}.xpm", "w", encoding="ascii") as out:
        out.write("/* XPM */\n")
        out.write(f"static const char* const {name}_xpm[] = {{\n")
        out.write(f'"{size} {size} {len(used)} 1",\n')
        for c in used:
            out.write(f'"{c} c {PALETTE[c]}",\n')
        for i, row in enumerate(pixels):
            end = "\n" if i == size - 1 else ",\n"
            out.write('"' + "".join(row) + '"' + end)
        out.write("};\n")


def main():
    write_xpm("info", info())
    write_xpm("sys_turn_off24", power())
    write_xpm("sys_restart24", restart())
    write_xpm("sys_log_off24", key())
    write_xpm("alert24", alert())


if __name__ == "__main__":
    main()
