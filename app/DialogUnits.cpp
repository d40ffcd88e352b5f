#include "app/DialogUnits.h"

#include <QFontMetrics>
#include <QStringList>

namespace {

// du * base / divisor rounded to the nearest integer, halves away from zero.
int ScaleRounded(int units, int base, int divisor)
{
    const long long product = static_cast<long long>(units) * base;
    const long long half = divisor / 2;
    return static_cast<int>(product >= 0 ? (product + half) / divisor : -((-product + half) / divisor));
}

// Song/Ming faces first: the windows were drawn for one; the sans faces only keep the
// Chinese texts readable where no serif CJK face is installed.
const QStringList kMingFaces = {"SimSun", "宋体", "NSimSun", "AR PL UMing CN", "AR PL UMing TW", "AR PL SungtiL GB",
                                "AR PL Mingti2L Big5", "Noto Serif CJK SC", "Source Han Serif SC",
                                "WenQuanYi Zen Hei", "Noto Sans CJK SC", "Droid Sans Fallback"};

// Serif Latin faces whose weight and height sit well beside Ming strokes at 9 points.
const QStringList kLatinFaces = {"DejaVu Serif", "Noto Serif", "Liberation Serif", "Nimbus Roman"};

QFont NinePoint(const QStringList& families)
{
    QFont font;
    font.setFamilies(families);
    font.setStyleHint(QFont::Serif);
    font.setPointSize(9);
    font.setWeight(QFont::Normal);
    return font;
}

}  // namespace

QFont DialogFont()
{
    // Characters the Latin face lacks (all of Chinese) fall through to the Ming faces.
    return NinePoint(kLatinFaces + kMingFaces);
}

QFont DialogUnitsFont()
{
    return NinePoint(kMingFaces);
}

DialogUnits::DialogUnits(const QFont& font)
{
    const QFontMetrics metrics(font);
    const int letters = metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    baseWidth = (letters / 26 + 1) / 2;
    baseHeight = metrics.height();
}

DialogUnits::DialogUnits(int baseWidth, int baseHeight) : baseWidth(baseWidth), baseHeight(baseHeight) {}

int DialogUnits::X(int units) const
{
    return ScaleRounded(units, baseWidth, 4);
}

int DialogUnits::Y(int units) const
{
    return ScaleRounded(units, baseHeight, 8);
}
