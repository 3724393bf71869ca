#!/usr/bin/env python3
"""Draws the About box's 320 x 53 banner as an XPM file.

A blue band that lightens to the right, a thin light line along its foot,
and the product name in white block letters. Run it from this folder to
write AboutDialogBanner.xpm; the program compiles it in (picture_store.cpp).
"""

WIDTH, HEIGHT = 320, 53
SCALE = 4

# Block letters, five columns by seven rows.
LETTERS = {
    "K": ["X...X", "X..X.", "X.X..", "XX...", "X.X..", "X..X.", "X...X"],
    "O": [".XXX.", "X...X", "X...X", "X...X", "X...X", "X...X", ".XXX."],
    "R": ["XXXX.", "X...X", "X...X", "XXXX.", "X.X..", "X..X.", "X...X"],
    "V": ["X...X", "X...X", "X...X", "X...X", ".X.X.", ".X.X.", "..X.."],
    "A": [".XXX.", "X...X", "X...X", "XXXXX", "X...X", "X...X", "X...X"],
    "N": ["X...X", "XX..X", "X.X.X", "X..XX", "X...X", "X...X", "X...X"],
    "E": ["XXXXX", "X....", "X....", "XXXX.", "X....", "X....", "XXXXX"],
}
BAND_STEPS = 16


def band_colour(x):
    step = x * BAND_STEPS // WIDTH
    red = 0x10 + step * 4
    green = 0x30 + step * 6
    blue = 0x80 + step * 6
    return "#%02X%02X%02X" % (red, green, blue)


def main():
    pixels = [[band_colour(x) for x in range(WIDTH)] for _ in range(HEIGHT)]
    for x in range(WIDTH):
        pixels[HEIGHT - 3][x] = "#C8D8F0"
    text = "KORVANE"
    left, top = 16, (HEIGHT - 7 * SCALE) // 2 - 1
    for index, letter in enumerate(text):
        for row, line in enumerate(LETTERS[letter]):
            for column, mark in enumerate(line):
                if mark != "X":
                    continue
                for dy in range(SCALE):
                    for dx in range(SCALE):
                        x = left + index * 6 * SCALE + column * SCALE + dx
                        y = top + row * SCALE + dy
                        pixels[y][x] = "#FFFFFF"
    colours = sorted({colour for row in pixels for colour in row})
    codes = {}
    alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
    for number, colour in enumerate(colours):
        codes[colour] = alphabet[number // len(alphabet)] + alphabet[number % len(alphabet)]
    with open("AboutDialogBanner.xpm", "w", encoding="ascii") as out:
        out.write("/* XPM */\nstatic const char* const AboutDialogBanner_xpm[] = {\n")
        out.write('"%d %d %d 2",\n' % (WIDTH, HEIGHT, len(colours)))
        for colour in colours:
            out.write('"%s c %s",\n' % (codes[colour], colour))
        for number, row in enumerate(pixels):
            end = "};\n" if number == HEIGHT - 1 else ",\n"
            out.write('"%s"%s' % ("".join(codes[c] for c in row), end))


if __name__ == "__main__":
    main()
