/*
 * Builds the about box by hand, without a layout manager: positions are given in dialog units and
 * turned into pixels once, in the constructor. The child widgets belong to the dialog, which
 * deletes them.
 */
#include "app/AboutDlg.h"

#include <QLabel>
#include <QPushButton>

#include "app/ConverterApp.h"
#include "app/DialogUnits.h"

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(tr("关于 Kolvex"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    setFont(DialogFont());
    // Measured in the units font, not the font just set, so the Latin face leaves the layout
    // alone. With base units of 6 by 16, 235 by 55 becomes 353 by 110 pixels.
    const DialogUnits units(DialogUnitsFont());
    setFixedSize(units.Size(235, 55));

    // An icon control takes the icon's own size (32 pixels) at its position, whatever its
    // template extent says.
    auto* icon = new QLabel(this);
    icon->setPixmap(ApplicationIcon().pixmap(32, 32));
    icon->setGeometry(QRect(QPoint(units.X(11), units.Y(17)), QSize(32, 32)));

    auto* name = new QLabel(tr("Kolvex 1.0 版"), this);
    name->setTextFormat(Qt::PlainText);
    name->setGeometry(units.Rect(40, 10, 119, 8));

    auto* line = new QLabel(tr("批量转换图像文件格式"), this);
    line->setTextFormat(Qt::PlainText);
    line->setGeometry(units.Rect(40, 25, 119, 8));

    auto* ok = new QPushButton(tr("确定"), this);
    ok->setDefault(true);
    ok->setGeometry(units.Rect(178, 7, 50, 14));
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}
