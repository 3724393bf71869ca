#!/usr/bin/env python3
"""Draws the backup-type dialog's three 64 x 64 pictures as XPM files.

A grey hard-disk drive seen from above at an angle; the same drive with a
clock face over its lower right corner; and with a tear-off calendar page
(green top band, the digit 1). Run it from this folder to write the files;
the program compiles them in (picture_store.cpp).
"""

SIZE = 64
PALETTE = {
    ".": "None",
    "k": "#202020",  # outlines
    "t": "#D8D8D8",  # top face of the drive
    "s": "#9A9A9A",  # front face
    "d": "#6E6E6E",  # shadow side
    "g": "#3FAE2A",  # activity light, calendar band
    "w": "#FFFFFF",  # clock face, calendar page
    "r": "#C03020",  # clock hands
    "b": "#2040A0",  # calendar digit
}


def blank():
    return [["." for _ in range(SIZE)] for _ in range(SIZE)]


def fill_polygon(pixels, points, colour):
    ys = [y for _, y in points]
    for y in range(max(0, min(ys)), min(SIZE, max(ys) + 1)):
        crossings = []
        for i, (x1, y1) in enumerate(points):
            x2, y2 = points[(i + 1) % len(points)]
            if (y1 <= y < y2) or (y2 <= y < y1):
                crossings.append(x1 + (y - y1) * (x2 - x1) / (y2 - y1))
        crossings.sort()
        for a, b in zip(crossings[::2], crossings[1::2]):
            for x in range(max(0, round(a)), min(SIZE, round(b) + 1)):
                pixels[y][x] = colour


def line(pixels, x1, y1, x2, y2, colour):
    steps = max(abs(x2 - x1), abs(y2 - y1), 1)
    for i in range(steps + 1):
        x = round(x1 + (x2 - x1) * i / steps)
        y = round(y1 + (y2 - y1) * i / steps)
        if 0 <= x < SIZE and 0 <= y < SIZE:
            pixels[y][x] = colour


def outline(pixels, points, colour="k"):
    for i, (x1, y1) in enumerate(points):
        x2, y2 = points[(i + 1) % len(points)]
        line(pixels, x1, y1, x2, y2, colour)


def drive(pixels):
    top = [(14, 14), (56, 14), (48, 34), (6, 34)]
    front = [(6, 34), (48, 34), (48, 46), (6, 46)]
    side = [(48, 34), (56, 14), (56, 26), (48, 46)]
    fill_polygon(pixels, top, "t")
    fill_polygon(pixels, front, "s")
    fill_polygon(pixels, side, "d")
    outline(pixels, top)
    outline(pixels, front)
    outline(pixels, side)
    for x in range(38, 44):
        for y in range(39, 42):
            pixels[y][x] = "g"


def disc(pixels, cx, cy, radius, colour):
    for y in range(SIZE):
        for x in range(SIZE):
            if (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2:
                pixels[y][x] = colour


def clock(pixels):
    disc(pixels, 47, 47, 15, "k")
    disc(pixels, 47, 47, 13, "w")
    for dx, dy in ((0, -11), (11, 0), (0, 11), (-11, 0)):
        pixels[47 + dy][47 + dx] = "k"
    line(pixels, 47, 47, 47, 38, "r")
    line(pixels, 47, 47, 54, 50, "r")


def calendar(pixels):
    page = [(34, 32), (62, 32), (62, 62), (34, 62)]
    fill_polygon(pixels, page, "w")
    fill_polygon(pixels, [(34, 32), (62, 32), (62, 39), (34, 39)], "g")
    outline(pixels, page)
    for x in (40, 48, 56):
        line(pixels, x, 30, x, 34, "k")
    # The digit 1.
    line(pixels, 48, 43, 48, 58, "b")
    line(pixels, 49, 43, 49, 58, "b")
    line(pixels, 45, 46, 48, 43, "b")
    line(pixels, 45, 58, 52, 58, "b")


def write_xpm(name, pixels):
    used = sorted({c for row in pixels for c in row})
    with open(f"{name}.xpm", "w", encoding="ascii") as out:
        out.write("/* XPM */\n")
        out.write(f"static const char* const {name}_xpm[] = {{\n")
        out.write(f'"{SIZE} {SIZE} {len(used)} 1",\n')
        for c in used:
            out.write(f'"{c} c {PALETTE[c]}",\n')
        for i, row in enumerate(pixels):
            end = "\n" if i == SIZE - 1 else ",\n"
            out.write('"' + "".join(row) + '"' + end)
        out.write("};\n")


def main():
    one_time = blank()
    drive(one_time)
    write_xpm("OneTimeBackup", one_time)

    protection = blank()
    drive(protection)
    clock(protection)
    write_xpm("ContProtectBackup", protection)

    schedule = blank()
    drive(schedule)
    calendar(schedule)
    write_xpm("backupSchedule", schedule)


if __name__ == "__main__":
    main()
