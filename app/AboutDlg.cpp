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

    // The template's widths hold the Chinese texts. Longer ones take the room up to the
    // button, and beyond it the box grows, so no text is ever cut.
    int needed = 0;
    for (QLabel* label : {name, line}) needed = qMax(needed, label->fontMetrics().horizontalAdvance(label->text()) + 1);
    const int width = qMax(units.X(119), needed);
    for (QLabel* label : {name, line}) {
        // Taller by what the Latin face needs beyond the template's line, about the same middle.
        const int height = qMax(label->height(), label->fontMetrics().height());
        label->setGeometry(label->x(), label->y() - (height - label->height()) / 2, width, height);
    }
    const int okX = qMax(units.X(178), units.X(40) + width + units.X(7));
    ok->move(okX, ok->y());
    setFixedSize(qMax(units.X(235), okX + ok->width() + units.X(7)), units.Y(55));
}
