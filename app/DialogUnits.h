// Layout in dialog units: the converter's windows are laid out in the units of a dialog
// template, which scale with the dialog font, so the window keeps its proportions whatever
// face and size the font resolves to on this machine.
#pragma once

#include <QFont>
#include <QRect>
#include <QSize>

// The dialog font: 9 points, Chinese in a CJK serif (Song/Ming) face with fallbacks for the
// faces Linux distributions ship, Latin in a serif face of its own: the Ming faces' Latin
// glyphs are spaced for a fixed cell and make words fall apart ("Kol vex").
QFont DialogFont();

// The Ming face alone, which the windows' dialog units are measured in: the layout keeps the
// proportions it was drawn with whatever face draws the Latin text.
QFont DialogUnitsFont();

class DialogUnits {
public:
    // Base units measured from the font: the average width of the 52 Latin letters (rounded)
    // and the font's height.
    explicit DialogUnits(const QFont& font);
    DialogUnits(int baseWidth, int baseHeight);

    int BaseWidth() const { return baseWidth; }
    int BaseHeight() const { return baseHeight; }

    // A horizontal unit is a quarter of the base width, a vertical one an eighth of the base
    // height; results are rounded to the nearest pixel.
    int X(int units) const;
    int Y(int units) const;
    QSize Size(int width, int height) const { return QSize(X(width), Y(height)); }
    QRect Rect(int x, int y, int width, int height) const { return QRect(X(x), Y(y), X(width), Y(height)); }

private:
    int baseWidth;
    int baseHeight;
};
