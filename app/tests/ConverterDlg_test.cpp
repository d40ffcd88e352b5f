// The converter window on the offscreen platform: controls, list and drop-down behaviour, the
// keys, the format request, real conversions, the window menu and the about box.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QFileDialog>
#include <QFontInfo>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QSpinBox>
#include <QDesktopServices>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QPushButton>
#include <QSettings>
#include <QTest>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QTextBrowser>
#include <QTimer>

#include "app/AboutDlg.h"
#include "app/BatchProgress.h"
#include "batch/ConvertBatch.h"
#include "app/ConverterApp.h"
#include "app/ConverterDlg.h"
#include "app/DialogUnits.h"
#include "app/BatchSummaryDlg.h"
#include "app/Translations.h"
#include "app/WebView.h"
#include "batch/FormatNames.h"
#include "image/ImageFormat.h"
#include "image/KvImage.h"
#include "support/ColourProfiles.h"
#include "support/TestSupport.h"

// Readable failure messages for Qt values.
void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}
// GoogleTest finds these printers by argument-dependent lookup, so they stand in the global
// namespace beside Qt's own types. Moved into the unnamed namespace below they would not be found,
// and failure messages would fall back to GoogleTest's generic printing.
void PrintTo(const QStringList& texts, std::ostream* out)
{
    *out << '[' << texts.join(", ").toStdString() << ']';
}
// Prints position and then size, so QRect(7, 7, 336, 125) reads 7,7 336x125 when a geometry check
// fails.
void PrintTo(const QRect& rect, std::ostream* out)
{
    *out << rect.x() << ',' << rect.y() << ' ' << rect.width() << 'x' << rect.height();
}
void PrintTo(const QSize& size, std::ostream* out)
{
    *out << size.width() << 'x' << size.height();
}

namespace {

namespace fs = std::filesystem;
using kvtest::TempDir;

// Handles every modal window and menu that opens while it lives. The code under test blocks
// in their exec(), so they are found by polling from inside the event loop they run. A window
// the handler leaves open is closed after a few seconds so a failing test cannot hang.
class ModalWatcher {
public:
    using Handler = std::function<void(QWidget*)>;

    // Polling starts as soon as the watcher exists, so a test builds it before the click or key
    // that opens the window: that call does not return until the window has closed. The handler
    // usually captures the test's locals by reference, so those are declared before the watcher
    // and outlive it.
    explicit ModalWatcher(Handler handler) : handler(std::move(handler))
    {
        // The lambda holds a bare this pointer. That works because the timer is a member: the
        // connection ends with the watcher, and a QTimer cannot be copied, so neither can the
        // watcher.
        QObject::connect(&timer, &QTimer::timeout, [this] { Poll(); });
        // Ticks every 10 ms. Together with the limit of 300 polls in Poll() this gives a window
        // about 3 seconds before it counts as left open.
        timer.start(10);
    }

    // Counts how often the handler was called, which is once for each window that became the
    // current one. A menu followed by the dialog it opens gives 2, and tests compare this number
    // to catch both missing and surplus windows.
    int Seen() const { return seen; }

private:
    // Runs on each tick, inside whatever event loop the blocked code is spinning. A window not met
    // before goes to the handler once; on later ticks the same window only has its polls counted.
    void Poll()
    {
        // Popups are asked for first because an open menu is not a modal widget: with only the
        // second query a context menu would never be found, and its exec() would block the test.
        QWidget* widget = QApplication::activePopupWidget();
        if (!widget) widget = QApplication::activeModalWidget();
        if (!widget || !widget->isVisible()) return;
        if (widget == current) {
            // Exceeds the limit on the 301st repeat. The failure is recorded before close(), which
            // releases the exec() the test is stuck in; if the window refuses to close, each later
            // tick tries again.
            if (++pollsOnCurrent > 300) {
                ADD_FAILURE() << "left open: " << widget->metaObject()->className();
                widget->close();
            }
            return;
        }
        // Recorded before the handler runs, because the handler commonly closes the window and may
        // thereby destroy it. After the call the widget pointer must not be used again.
        current = widget;
        pollsOnCurrent = 0;
        ++seen;
        // An ASSERT_ macro inside a handler returns from the handler only, not from the test. The
        // window then stays open until the poll limit closes it, and the test goes on with
        // whatever values its locals had.
        handler(widget);
    }

    Handler handler;
    QTimer timer;
    // A QPointer turns null when its widget is destroyed, so a later window that happens to be
    // allocated at the same address is still taken for a new one. A plain pointer would mistake it
    // for the old one and skip the handler.
    QPointer<QWidget> current;
    int pollsOnCurrent = 0;
    int seen = 0;
};

// Looks through all descendants, not only direct children, for a widget with both the object name
// and the type given. The object names set in the dialogs are therefore part of what these tests
// rely on.
template <class Widget>
Widget* Child(const QWidget& parent, const char* name)
{
    auto* child = parent.findChild<Widget*>(name);
    // EXPECT and not ASSERT, since ASSERT_ macros need a function returning void. Null can come
    // back; the recorded failure then names the control that was missing or had another type.
    EXPECT_NE(child, nullptr) << name;
    return child;
}

// Writes a one-tone 24-bit picture where only the size or the mere existence of the file matters.
// A failed save ends this helper alone, while the calling test carries on with the failure
// recorded.
void WriteBmp(const std::string& path, uint32_t width, uint32_t height)
{
    KvImage image(width, height, 24, 0);
    image.Fill(0x5a);
    ASSERT_TRUE(image.Save(path.c_str(), FORMAT_BMP)) << image.LastError();
}

// A BMP of noise, which takes a compressing encoder a while.
void WriteNoiseBmp(const std::string& path, uint32_t width, uint32_t height, uint32_t seed)
{
    KvImage image(width, height, 24, 0);
    // The product wraps modulo 2^32, as unsigned arithmetic does, and the odd multiplier gives
    // different seeds different states. The added 1 keeps seed 0 usable: it starts from 1, whereas
    // a state of 0 would stay 0 through every shift below and draw a black picture. Seed 1 starts
    // from 2654435762.
    uint32_t state = seed * 2654435761u + 1;
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* row = image.RowPointer(y);
        // Three bytes a pixel at 24 bits: a row of 1000 pixels gets 3000 bytes. Padding that a row
        // may have beyond its pixels is not written.
        for (uint32_t x = 0; x < width * 3; ++x) {
            // One xorshift step for each byte, of which the low eight bits are kept. From state 1
            // the first line gives 8193, the second leaves it, the third gives 270369, and the
            // byte stored is 33. The sequence depends on the seed alone, so every run produces the
            // same file.
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            row[x] = static_cast<uint8_t>(state);
        }
    }
    ASSERT_TRUE(image.Save(path.c_str(), FORMAT_BMP)) << image.LastError();
}

// Counts the direct entries of the folder, subfolders included, without descending into them.
// Tests use the exact number to notice stray files, such as a temporary left by a conversion. A
// folder that does not exist makes the iterator throw.
size_t FilesIn(const std::string& folder)
{
    return static_cast<size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// Reads the bytes as UTF-8, which lets paths made by TempDir be compared with the strings the
// dialog returns.
QString Q(const std::string& text)
{
    return QString::fromStdString(text);
}

// A shown converter dialog with its controls at hand.
struct Converter {
    // Opens the dialog with show() and not exec(), so the constructor returns and the test drives
    // the window from outside. Events are handled only while a QTest call or a nested exec() runs
    // them.
    Converter()
    {
        dialog.show();
        // Waiting for exposure lets the window system deliver the first show and layout events;
        // geometry and focus read before that could still change.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&dialog));
        // The four pointers are borrowed from the dialog, whose children they are. They die with
        // it and must not be kept beyond the life of this object.
        list = Child<QListWidget>(dialog, "fileList");
        combo = Child<QComboBox>(dialog, "formatCombo");
        convert = Child<QPushButton>(dialog, "convertButton");
        addFiles = Child<QPushButton>(dialog, "addFilesButton");
    }

    // Takes the item's text exactly as the drop-down has it, trailing space included: "PNG " is
    // found, "PNG" is not. A missing item records a failure and leaves the selection as it was.
    void Choose(const QString& item)
    {
        const int index = combo->findText(item);
        ASSERT_GE(index, 0) << item.toStdString();
        combo->setCurrentIndex(index);
    }

    CConverterDlg dialog;
    QListWidget* list = nullptr;
    QComboBox* combo = nullptr;
    QPushButton* convert = nullptr;
    QPushButton* addFiles = nullptr;
};

// Takes the URLs the program asks the desktop to open, instead of the desktop.
class UrlCatcher : public QObject {
    Q_OBJECT

public:
    // The handler is registered for the whole process under the scheme "file", and Qt calls the
    // slot by the name given as a string. Renaming Open() without changing this string compiles
    // but catches nothing. The slot also needs the class's meta-object, hence Q_OBJECT and the
    // .moc include at the end.
    UrlCatcher() { QDesktopServices::setUrlHandler("file", this, "Open"); }
    // Qt keeps a pointer to the receiver, so it is withdrawn before the object goes; a later test
    // that opened a folder would otherwise reach a dead object.
    ~UrlCatcher() override { QDesktopServices::unsetUrlHandler("file"); }
    QList<QUrl> urls;

public slots:
    void Open(const QUrl& url) { urls << url; }
};

// Walks the focus chain from the default button and compares each stop with a table, which checks
// names, captions, geometry and tab order in one pass. Inserting a control in the dialog means
// inserting a row here at the same place.
TEST(ConverterDlg, WindowControlsInTemplateAndTabOrder)
{
    Converter converter;
    CConverterDlg& dialog = converter.dialog;
    const DialogUnits units(DialogUnitsFont());
    EXPECT_GT(units.BaseWidth(), 3);
    EXPECT_GT(units.BaseHeight(), 8);

    EXPECT_EQ(dialog.windowTitle(), "Kolvex");
    // The template's width; the list's buttons and the options sit below its controls.
    EXPECT_EQ(dialog.width(), units.X(426));
    EXPECT_GT(dialog.height(), units.Y(200));
    // Equal minimum and maximum sizes are what fixes a window's size in Qt, so this one comparison
    // covers width and height.
    EXPECT_EQ(dialog.minimumSize(), dialog.maximumSize()) << "the window must not be resizable";
    EXPECT_FALSE(dialog.windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(dialog.windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_FALSE(dialog.windowIcon().isNull());
    EXPECT_EQ(dialog.font().pointSize(), 9);

    struct Control {
        const char* name;
        QString text;
        QRect rect;
    };
    // Rows stand in tab order. A valid rectangle must match exactly, in pixels converted from
    // dialog units; an empty QRect marks a control that only has to lie below the template's area.
    // The drop-down takes its height from the control itself, so that one value is not pinned.
    const Control tabOrder[] = {
        {"convertButton", "转换", units.Rect(354, 91, 62, 22)},
        {"fileList", "", units.Rect(7, 7, 336, 125)},
        {"addFilesButton", "获取多个文件", units.Rect(354, 7, 62, 22)},
        {"formatCombo", "", QRect(units.X(354), units.Y(62), units.X(62), converter.combo->height())},
        {"webView", "", units.Rect(7, 139, 412, 53)},
        {"addFolderButton", "添加文件夹", QRect()},
        {"removeButton", "移除", QRect()},
        {"clearButton", "清空列表", QRect()},
        {"qualitySpin", "", QRect()},
        {"metadataCombo", "", QRect()},
        {"colourCombo", "", QRect()},
        {"gifTrueColourCheck", "GIF 真彩色", QRect()},
        {"outputEdit", "", QRect()},
        {"outputBrowseButton", "浏览…", QRect()},
    };
    QWidget* widget = converter.convert;
    for (const Control& control : tabOrder) {
        SCOPED_TRACE(control.name);
        ASSERT_NE(widget, nullptr);
        EXPECT_EQ(widget->objectName(), control.name);
        if (control.rect.isValid()) {
            EXPECT_EQ(widget->geometry(), control.rect);
        } else {
            // A widget's geometry is relative to its parent, and these controls may sit in nested
            // containers. Adding the parent's origin within the dialog makes them comparable: a
            // control at 3,2 inside a parent at 7,200 comes out at 10,202.
            const QRect below = widget->geometry().translated(widget->parentWidget()->mapTo(&dialog, QPoint(0, 0)));
            // The limit of 192 units is the lower edge of the web view in the table above: 139 for
            // its top plus 53 for its height.
            EXPECT_GE(below.top(), units.Y(192)) << "below the template's controls";
            EXPECT_LE(below.bottom(), dialog.height());
            EXPECT_LE(below.right(), dialog.width());
        }
        if (auto* button = qobject_cast<QPushButton*>(widget)) {
            EXPECT_EQ(button->text(), control.text);
        }
        // The spin box's own line edit takes the focus for it.
        do {
            // The focus chain also holds widgets that Tab passes over, such as labels, and these
            // are skipped. The chain is a ring, so the loop must also stop at the dialog itself;
            // without that condition a window lacking further tab stops would keep it turning for
            // ever.
            widget = widget->nextInFocusChain();
        } while (widget != &dialog && (!(widget->focusPolicy() & Qt::TabFocus) ||
                                       qobject_cast<QAbstractSpinBox*>(widget->parentWidget())));
    }
    EXPECT_EQ(QApplication::focusWidget(), converter.convert) << "the first tab stop has the focus";
    // The default button is the one a dialog presses when Enter arrives and no other button has
    // the focus.
    EXPECT_TRUE(converter.convert->isDefault());

    auto* label = Child<QLabel>(dialog, "formatLabel");
    EXPECT_EQ(label->text(), "转换格式");
    EXPECT_EQ(label->geometry(), units.Rect(355, 46, 43, 10)) << "the Chinese text fits the template's width";
    // The code point is the first character of the label "转换格式". A font without it would show a
    // substitute or an empty box, and the widths measured above would mean little.
    EXPECT_TRUE(converter.combo->view()->fontMetrics().inFont(QChar(0x8f6c))) << "no CJK face for the dialog font";
}

// Uses one base value for both directions, so each row checks the division by 4 for widths and the
// division by 8 for heights.
TEST(ConverterDlg, DialogUnitsRoundLikeTheTemplateConversion)
{
    struct Case {
        int base;
        int units;
        int x;  // units * base / 4, rounded
        int y;  // units * base / 8, rounded
    };
    // The first row settles the rounding: 426 * 6 / 4 is exactly 639, but 426 * 6 / 8 is 319.5 and
    // must give 320, which truncation would miss. In the last row 3 * 13 / 4 = 9.75 becomes 10 and
    // 3 * 13 / 8 = 4.875 becomes 5.
    const Case cases[] = {{6, 426, 639, 320}, {7, 1, 2, 1}, {7, 3, 5, 3}, {12, 200, 600, 300}, {13, 5, 16, 8}, {13, 3, 10, 5}};
    for (const Case& c : cases) {
        const DialogUnits units(c.base, c.base);
        EXPECT_EQ(units.X(c.units), c.x) << c.base << " " << c.units;
        EXPECT_EQ(units.Y(c.units), c.y) << c.base << " " << c.units;
    }
}

// Compares the whole list in order, so adding, dropping or renaming a target format has to be
// repeated here. The space at the end of each text belongs to the item; Choose() depends on it as
// well.
TEST(ConverterDlg, DropDownOffersTheTargetFormatsSortedWithNoneChosen)
{
    Converter converter;
    const QStringList expected = {"AVIF ", "BMP ", "GIF ", "HEIC ", "ICO ", "JBG ", "JP2 ", "JPC ", "JPG ", "JXL ",
                                  "MNG ", "PCX ", "PGX ", "PNG ", "PNM ", "RAS ", "RAW ", "SKA ", "TGA ", "TIF ",
                                  "WBMP ", "WEBP ", "WMF "};
    QStringList items;
    for (int i = 0; i < converter.combo->count(); ++i) items << converter.combo->itemText(i);
    EXPECT_EQ(items, expected);
    EXPECT_EQ(kFormatNames.size(), 23u);
    // Index -1 means that nothing is selected. The dialog has to cope with that state when Convert
    // is pressed, which NoFormatChosenAsksOnceAndConvertsNothing covers.
    EXPECT_EQ(converter.combo->currentIndex(), -1);
    EXPECT_EQ(converter.combo->currentText(), "");
    EXPECT_FALSE(converter.combo->isEditable()) << "choose only, no typing";
}

TEST(ConverterDlg, FileDialogAddsEverySelectedFileSortedAndAgain)
{
    TempDir dir;
    // Forty long names: far beyond what a 260-character selection buffer could hold.
    QStringList names;
    // Counts down, so the names are collected in descending order and a list that merely kept the
    // order of selection would fail. Each name has 54 characters, or 57 with quotes and a space,
    // which makes some 2280 for the forty.
    for (int i = 39; i >= 0; --i) {
        const std::string name = "a picture with a rather long file name, number " + std::to_string(100 + i) + ".bmp";
        WriteBmp(dir.File(name), 2, 2);
        names << Q(name);
    }
    WriteBmp(dir.File("Zebra.bmp"), 2, 2);
    WriteBmp(dir.File("b"), 2, 2);
    WriteBmp(dir.File("C.bmp"), 2, 2);

    Converter converter;
    // Drives one complete round of the file dialog: the click blocks in exec(), the watcher fills
    // in the names from inside that loop and accepts, and the click returns with the files already
    // listed.
    auto choose = [&](const QStringList& chosen) {
        QString filter;
        ModalWatcher watcher([&](QWidget* widget) {
            auto* files = qobject_cast<QFileDialog*>(widget);
            ASSERT_NE(files, nullptr) << widget->metaObject()->className();
            EXPECT_EQ(files->fileMode(), QFileDialog::ExistingFiles);
            filter = files->nameFilters().join('|');
            // The directory is set before the names because the names are given without a path and
            // are resolved against it.
            files->setDirectory(Q(dir.Path()));
            QStringList quoted;
            // Qt's file dialog takes several names in one line edit only when each is in quotes.
            // These names contain spaces and a comma, so unquoted they could not be told apart.
            for (const QString& name : chosen) quoted << '"' + name + '"';
            // This is the object name inside Qt's own widget dialog. A native file dialog has no
            // such child, and the assertion would report it.
            auto* name = files->findChild<QLineEdit*>("fileNameEdit");
            ASSERT_NE(name, nullptr);
            name->setText(quoted.join(' '));
            // The cast is needed because accept() is protected in QFileDialog but public in
            // QDialog. The call is virtual, so the file dialog's version still runs.
            static_cast<QDialog*>(files)->accept();  // QFileDialog's own checks the names
        });
        QTest::mouseClick(converter.addFiles, Qt::LeftButton);
        EXPECT_EQ(watcher.Seen(), 1);
        EXPECT_EQ(filter, "Files All Files (*.*) (*)");
    };

    choose(names);
    ASSERT_EQ(converter.list->count(), 40);
    QStringList sorted = names;
    // A plain code-unit sort is enough for the expected order here: the forty names differ only in
    // three digits, 100 to 139, so number order and text order agree.
    std::sort(sorted.begin(), sorted.end());
    QStringList expected;
    for (const QString& name : sorted) expected << Q(dir.File(name.toStdString()));
    EXPECT_EQ(converter.dialog.Entries(), expected);

    // Letters sort regardless of case; a second selection of listed files lists them twice.
    choose({"Zebra.bmp", "b", "C.bmp"});
    // Chooses two of the three files again. The list then has 40 + 3 + 2 = 45 entries, since a
    // repeated selection is added and not merged.
    choose({"b", "C.bmp"});
    const QStringList entries = converter.dialog.Entries();
    ASSERT_EQ(entries.size(), 45);
    // Positions 40 onwards also prove that the whole list is sorted anew. In code-unit order the
    // capital C and Z would stand ahead of the forty names beginning with a small a, and entry 40
    // would not be "b".
    EXPECT_EQ(entries.mid(40), QStringList({Q(dir.File("b")), Q(dir.File("b")), Q(dir.File("C.bmp")),
                                            Q(dir.File("C.bmp")), Q(dir.File("Zebra.bmp"))}));

    // A cancelled file dialog adds nothing.
    ModalWatcher cancel([](QWidget* widget) { QTest::keyClick(widget, Qt::Key_Escape); });
    QTest::mouseClick(converter.addFiles, Qt::LeftButton);
    EXPECT_EQ(cancel.Seen(), 1);
    EXPECT_EQ(converter.list->count(), 45);
    EXPECT_TRUE(converter.dialog.isVisible());
}

// The list holds the same file twice, so a question asked for each entry would show up as two
// windows and not one.
TEST(ConverterDlg, NoFormatChosenAsksOnceAndConvertsNothing)
{
    TempDir dir;
    WriteBmp(dir.File("a.bmp"), 3, 2);
    Converter converter;
    converter.dialog.AddPaths({Q(dir.File("a.bmp")), Q(dir.File("a.bmp"))});

    QString text, caption;
    QList<QAbstractButton*> buttons;
    ModalWatcher watcher([&](QWidget* widget) {
        auto* message = qobject_cast<QMessageBox*>(widget);
        ASSERT_NE(message, nullptr) << widget->metaObject()->className();
        text = message->text();
        caption = message->windowTitle();
        buttons = message->buttons();
        // Clicking the button ends the message box's exec(), which in turn lets the mouse click on
        // Convert return. Everything wanted from the box is copied out before this line.
        message->button(QMessageBox::Ok)->click();
    });
    QTest::mouseClick(converter.convert, Qt::LeftButton);
    EXPECT_EQ(watcher.Seen(), 1);
    EXPECT_EQ(text, "请选择目标文件类型");
    EXPECT_EQ(caption, "Kolvex");
    EXPECT_EQ(buttons.size(), 1);
    // One file means the source alone: no output and no temporary was written.
    EXPECT_EQ(FilesIn(dir.Path()), 1u);
    EXPECT_TRUE(converter.dialog.isVisible());
}

// Return on the main keyboard and Enter on the keypad are different keys to Qt, and lists and
// drop-downs can each swallow them, so all four pairs are tried.
TEST(ConverterDlg, EnterConvertsWithTheFocusInTheListOrTheDropDown)
{
    struct Case {
        const char* focus;
        Qt::Key key;
    };
    const Case cases[] = {{"fileList", Qt::Key_Return}, {"formatCombo", Qt::Key_Enter}, {"fileList", Qt::Key_Enter},
                          {"formatCombo", Qt::Key_Return}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.focus);
        // Each case gets its own folder and window. In a shared folder the output of an earlier
        // case would satisfy the load below even if the key did nothing.
        TempDir dir;
        WriteBmp(dir.File("one.bmp"), 5, 4);
        Converter converter;
        converter.dialog.AddPaths({Q(dir.File("one.bmp"))});
        converter.Choose("PNG ");
        QWidget* focus = Child<QWidget>(converter.dialog, c.focus);
        focus->setFocus();
        // The batch runs and ends with its summary, nothing else.
        ModalWatcher summary([](QWidget* widget) {
            EXPECT_NE(qobject_cast<CBatchSummaryDlg*>(widget), nullptr) << widget->metaObject()->className();
            widget->close();
        });
        // Returns only when the whole batch and its summary are over, because both run inside the
        // key event. The output can therefore be read straight away.
        QTest::keyClick(focus, c.key);
        EXPECT_EQ(summary.Seen(), 1);
        KvImage written(FORMAT_UNKNOWN);
        // An output's name is the source's full name, extension included, then "_Kolvex." and the
        // format, so one.bmp becomes one.bmp_Kolvex.PNG. Keeping the old extension stops one.bmp
        // and one.gif from sharing an output.
        EXPECT_TRUE(written.Load(dir.File("one.bmp_Kolvex.PNG").c_str(), FORMAT_PNG)) << written.LastError();
        EXPECT_EQ(written.Width(), 5u);
        EXPECT_TRUE(converter.dialog.isVisible()) << "the dialog stays open after a conversion";
    }
}

// Mixes upper and lower case extensions, a picture without one, a text file and a duplicate, then
// converts the same list to two formats in turn. The second round also shows that the list
// survives a conversion.
TEST(ConverterDlg, ConvertingAListOfRealFilesWritesEachBesideItself)
{
    TempDir dir;
    WriteBmp(dir.File("first.bmp"), 7, 3);
    WriteBmp(dir.File("noextension"), 2, 9);
    WriteBmp(dir.File("second.BMP"), 1, 1);
    ASSERT_TRUE(kvtest::WriteFile(dir.File("notes.txt"), {'h', 'e', 'l', 'l', 'o'}));
    Converter converter;
    // Five entries, of which first.bmp is listed twice and notes.txt cannot be read. The summary
    // therefore speaks of 4 converted files although only 3 different outputs appear.
    converter.dialog.AddPaths({Q(dir.File("second.BMP")), Q(dir.File("notes.txt")), Q(dir.File("first.bmp")),
                               Q(dir.File("noextension")), Q(dir.File("first.bmp"))});

    struct Expected {
        const char* item;
        uint32_t format;
    };
    for (const Expected& target : {Expected{"TGA ", FORMAT_TGA}, Expected{"GIF ", FORMAT_GIF}}) {
        converter.Choose(target.item);
        // The one file that cannot be read is listed with its reason, as selectable text.
        QString converted, heading, failures;
        bool selectable = false;
        ModalWatcher summary([&](QWidget* widget) {
            auto* dialog = qobject_cast<CBatchSummaryDlg*>(widget);
            ASSERT_NE(dialog, nullptr) << widget->metaObject()->className();
            converted = Child<QLabel>(*dialog, "summaryHeading")->text();
            EXPECT_EQ(dialog->findChild<QLabel*>("cancelledLine"), nullptr);
            heading = Child<QLabel>(*dialog, "failureHeading")->text();
            auto* list = Child<QPlainTextEdit>(*dialog, "failureList");
            failures = list->toPlainText();
            selectable = list->isReadOnly() && (list->textInteractionFlags() & Qt::TextSelectableByMouse);
            dialog->accept();
        });
        QTest::mouseClick(converter.convert, Qt::LeftButton);
        EXPECT_EQ(summary.Seen(), 1);
        // The time taken varies from run to run, so the pattern fixes the count and the wording
        // and accepts any number with one decimal.
        EXPECT_TRUE(QRegularExpression("^已转换 4 个文件，用时 \\d+\\.\\d 秒$").match(converted).hasMatch())
            << converted.toStdString();
        EXPECT_EQ(heading, "1 个文件没有完整转换：");
        EXPECT_TRUE(failures.startsWith(Q(dir.File("notes.txt")) + ": ")) << failures.toStdString();
        // The list has one line for each failure, so no line break means exactly one.
        EXPECT_EQ(failures.count('\n'), 0) << failures.toStdString();
        EXPECT_GT(failures.size(), Q(dir.File("notes.txt")).size() + 2) << "a reason follows the name";
        EXPECT_TRUE(selectable);
        // Takes three characters of the item and so drops its trailing space: "TGA " gives the
        // suffix _Kolvex.TGA.
        const std::string suffix = std::string("_Kolvex.") + std::string(target.item, 3);
        struct Output {
            const char* source;
            uint32_t width, height;
        };
        for (const Output& output : {Output{"first.bmp", 7, 3}, Output{"noextension", 2, 9}, Output{"second.BMP", 1, 1}}) {
            KvImage written(FORMAT_UNKNOWN);
            const std::string path = dir.File(output.source) + suffix;
            ASSERT_TRUE(written.Load(path.c_str(), target.format)) << path << ": " << written.LastError();
            EXPECT_EQ(written.Width(), output.width) << path;
            EXPECT_EQ(written.Height(), output.height) << path;
        }
        EXPECT_FALSE(fs::exists(dir.File("notes.txt") + suffix)) << "an unreadable file is skipped";
    }
    // Four sources plus three outputs for each of the two formats make 10. The duplicate entry
    // adds no file, because both of its conversions have the same output name.
    EXPECT_EQ(FilesIn(dir.Path()), 4u + 3u + 3u);
}

// Tries three places for the focus, since a list or a drop-down may handle Escape itself and keep
// it from the dialog. The listed path does not exist, which does not matter as nothing is
// converted.
TEST(ConverterDlg, EscapeClosesTheWindow)
{
    for (const char* focus : {"convertButton", "fileList", "formatCombo"}) {
        SCOPED_TRACE(focus);
        Converter converter;
        converter.dialog.AddPaths({"/nowhere/x.bmp"});
        QWidget* widget = Child<QWidget>(converter.dialog, focus);
        widget->setFocus();
        QTest::keyClick(widget, Qt::Key_Escape);
        EXPECT_FALSE(converter.dialog.isVisible());
        EXPECT_EQ(converter.dialog.result(), QDialog::Rejected);
    }
}

// InitInstance() blocks while the dialog is open, so the watcher has to close it from within. The
// call then returns false, and the names QSettings depends on are in place.
TEST(ConverterDlg, ApplicationEndsWhenTheDialogCloses)
{
    QString title;
    ModalWatcher watcher([&](QWidget* widget) {
        title = widget->windowTitle();
        // Sends the key to the widget that has the focus, as a real key press would go, and to the
        // window itself when nothing has it.
        QTest::keyClick(widget->focusWidget() ? widget->focusWidget() : widget, Qt::Key_Escape);
    });
    CConverterApp application;
    EXPECT_FALSE(application.InitInstance());
    EXPECT_EQ(watcher.Seen(), 1);
    EXPECT_EQ(title, "Kolvex");
    EXPECT_EQ(QCoreApplication::applicationName(), "Kolvex");
    EXPECT_EQ(QCoreApplication::organizationName(), "Kolvex");
}

// Opens the window menu with open(), checks it, picks the about item by its accelerator and
// closes the about box with closeKey. Returns how many modal windows and menus opened. The
// list's menu has its own actions first (listItems of them, and a separator).
int OpenAboutBox(Converter& converter, const std::function<void()>& open, Qt::Key closeKey, int listItems = 0)
{
    QStringList menuTexts;
    QString aboutTitle, aboutText;
    QSize aboutSize, expectedSize;
    bool iconShown = false;
    // The handler is called twice: first with the menu, where it notes the items and presses the
    // accelerator, then with the about box that this opens. It only collects values, which are
    // checked after open() has returned.
    ModalWatcher watcher([&](QWidget* widget) {
        if (auto* menu = qobject_cast<QMenu*>(widget)) {
            for (QAction* action : menu->actions()) menuTexts << (action->isSeparator() ? "-" : action->text());
            // The accelerator comes from the (&A) in the item's text; without it the key does
            // nothing and the menu is reported as left open.
            QTest::keyClick(menu, Qt::Key_A);
        } else if (auto* about = qobject_cast<CAboutDlg*>(widget)) {
            aboutTitle = about->windowTitle();
            for (QLabel* label : about->findChildren<QLabel*>()) {
                if (!label->pixmap().isNull()) iconShown = true;
                // Adds a bar after each label that has text, so the number of bars further down is
                // the number of text labels: two, with the icon's label not counted.
                if (!label->text().isEmpty()) aboutText += label->text() + "|";
            }
            aboutSize = about->size();
            expectedSize = DialogUnits(DialogUnitsFont()).Size(235, 55);
            QPushButton* ok = about->findChild<QPushButton*>();
            EXPECT_EQ(ok ? ok->text() : QString(), "确定");
            // For Return the OK button is clicked with the mouse, while any other key is sent to
            // the box itself. The two ways of closing are thus both covered by the callers.
            if (closeKey == Qt::Key_Return && ok) {
                QTest::mouseClick(ok, Qt::LeftButton);
            } else {
                QTest::keyClick(about, closeKey);
            }
        } else {
            ADD_FAILURE() << "unexpected " << widget->metaObject()->className();
            widget->close();
        }
    });
    open();
    // The list's menu puts its own actions and one separator ahead of the common items. With
    // listItems 2 this is 3, and the menu must have 6 entries; for the plain window menu it is 0,
    // and there are 3.
    const int own = listItems > 0 ? listItems + 1 : 0;
    EXPECT_EQ(menuTexts.size(), own + 3);
    // Starts one past the list's own part, which leaves out the Close item and compares the
    // separator and the about item that follow it.
    EXPECT_EQ(menuTexts.mid(own + 1), QStringList({"-", "关于 Kolvex(&A)..."})) << menuTexts.join(", ").toStdString();
    EXPECT_EQ(aboutTitle, "关于 Kolvex");
    EXPECT_TRUE(aboutText.startsWith("Kolvex 1.0 版|")) << aboutText.toStdString();
    EXPECT_EQ(aboutText.count('|'), 2);
    EXPECT_TRUE(iconShown);
    EXPECT_EQ(aboutSize, expectedSize);
    EXPECT_TRUE(converter.dialog.isVisible());
    return watcher.Seen();
}

// Opens the same menu in four ways. Each must report 2 windows, the menu and the about box; a menu
// opened twice by one event would raise the number.
TEST(ConverterDlg, AboutBoxFromTheWindowMenuByKeyboardAndMouse)
{
    Converter converter;
    // Shift+F10 with the focus in the list, closed with Escape.
    EXPECT_EQ(OpenAboutBox(converter, [&] {
        converter.list->setFocus();
        QTest::keyClick(converter.list, Qt::Key_F10, Qt::ShiftModifier);
    }, Qt::Key_Escape), 2);
    // The Menu key with the focus in the drop-down, closed with "确定".
    EXPECT_EQ(OpenAboutBox(converter, [&] {
        converter.combo->setFocus();
        QTest::keyClick(converter.combo, Qt::Key_Menu);
    }, Qt::Key_Return), 2);
    // A right click on the list: its own menu, which ends in the window menu's items.
    EXPECT_EQ(OpenAboutBox(converter, [&] {
        // A list widget receives its mouse events on its viewport, so the event goes there and not
        // to the list itself.
        QWidget* target = converter.list->viewport();
        const QPoint position(10, 10);
        // The context menu event is built and sent directly, with the position given both within
        // the widget and on the screen, since the menu is placed by the latter.
        QContextMenuEvent click(QContextMenuEvent::Mouse, position, target->mapToGlobal(position));
        QApplication::sendEvent(target, &click);
    }, Qt::Key_Escape, 2), 2);
    // A right click beside the controls.
    EXPECT_EQ(OpenAboutBox(converter, [&] {
        // Three pixels in from the lower right corner is margin with no control on it, so the
        // dialog itself has to answer the click.
        const QPoint position(converter.dialog.width() - 3, converter.dialog.height() - 3);
        QContextMenuEvent click(QContextMenuEvent::Mouse, position, converter.dialog.mapToGlobal(position));
        QApplication::sendEvent(&converter.dialog, &click);
    }, Qt::Key_Escape), 2);
    EXPECT_EQ(converter.list->count(), 0);
}

// Picks the Close item by its C accelerator. One window seen means that the menu closed the dialog
// without asking anything.
TEST(ConverterDlg, WindowMenuCloseEndsTheDialog)
{
    Converter converter;
    ModalWatcher watcher([](QWidget* widget) { QTest::keyClick(widget, Qt::Key_C); });
    QTest::keyClick(converter.convert, Qt::Key_F10, Qt::ShiftModifier);
    EXPECT_EQ(watcher.Seen(), 1);
    EXPECT_FALSE(converter.dialog.isVisible());
}

// Each row runs StartPage() on a settings file of its own. A refused host gives an empty QUrl,
// whose text is empty as well, so refused and unset hosts are both expected as "".
TEST(ConverterDlg, StartPageComesOnlyFromTheHostSetting)
{
    TempDir dir;
    struct Case {
        const char* host;  // nullptr: not set
        const char* url;   // empty: no start page
    };
    // Blank text is trimmed to nothing, and the host's capitals come back in lower case as QUrl
    // normalises them. A path, a scheme, a query or a space cannot be part of an authority, so
    // strict parsing turns those rows away, and user@ falls to the check on user information.
    const Case cases[] = {
        {nullptr, ""},
        {"", ""},
        {"  ", ""},
        {"www.example.org", "https://www.example.org/showlinks/Tessaview.html?lang=en"},
        {"Example.ORG:8443", "https://example.org:8443/showlinks/Tessaview.html?lang=en"},
        {"www.example.org/other", ""},
        {"user@www.example.org", ""},
        {"http://www.example.org", ""},
        {"www.example.org?x=1", ""},
        {"bad host", ""},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host ? c.host : "(unset)");
        // The counter gives every row a new file, so a host stored by one row cannot be read by
        // the next.
        QSettings settings(Q(dir.File("settings" + std::to_string(index++) + ".ini")), QSettings::IniFormat);
        // Leaves the key out altogether for nullptr, which is a different state from the empty
        // string stored by the second row, though both must give no page.
        if (c.host) settings.setValue(kWebHostKey, c.host);
        EXPECT_EQ(StartPage(settings, "en").toString(), c.url);
    }
    QSettings settings(Q(dir.File("chinese.ini")), QSettings::IniFormat);
    settings.setValue(kWebHostKey, "www.example.org");
    // The language tag goes into the query as given, region included.
    EXPECT_EQ(StartPage(settings, "zh-CN").toString(), "https://www.example.org/showlinks/Tessaview.html?lang=zh-CN");
}

// Covers the three outcomes for the language: no translation installed, an English one, and a
// locale without a translation of its own, which falls back to Chinese. The text view's content
// must agree with the captions on the window in each.
TEST(ConverterDlg, WithoutTheBrowserEngineTheWindowShowsTheLocalPageInItsLanguage)
{
    // Offscreen, as in CI: the browser engine is not started and a text view stands in.
    EXPECT_FALSE(WebEngineUsable());
    EXPECT_TRUE(LocalPage("zh-CN").contains("<html lang=\"zh-CN\""));
    EXPECT_TRUE(LocalPage("en").contains("<html lang=\"en\""));
    struct Case {
        std::optional<QLocale> locale;  // empty: no translation installed
        const char* language;
        const char* shown;
    };
    const Case cases[] = {
        {std::nullopt, "zh-CN", "获取多个文件"},
        {QLocale(QLocale::English, QLocale::UnitedStates), "en", "Add Files..."},
        {QLocale(QLocale::German, QLocale::Germany), "zh-CN", "获取多个文件"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language);
        // Declared ahead of the Converter so that the dialog is built with the translation in
        // force. Locals are destroyed in reverse order, so the dialog is also gone before the
        // translation is taken away.
        std::optional<Translations> translations;
        if (c.locale) translations.emplace(*c.locale);
        EXPECT_EQ(WindowLanguage(), c.language);
        Converter converter;
        // The cast succeeds only for the text view that CreateWebView() builds when the engine is
        // unusable; a browser view under the same object name would give null here.
        auto* view = qobject_cast<QTextBrowser*>(Child<QWidget>(converter.dialog, "webView"));
        ASSERT_NE(view, nullptr);
        EXPECT_TRUE(view->toPlainText().contains("Kolvex"));
        EXPECT_TRUE(view->toPlainText().contains(c.shown)) << view->toPlainText().toStdString();
        // The page names the window's buttons as the window shows them.
        EXPECT_TRUE(view->toPlainText().contains(Child<QPushButton>(converter.dialog, "addFolderButton")->text()))
            << view->toPlainText().toStdString();
    }
}

// Starts the real program, so that main() is covered as well: the display check, the filtering of
// arguments and the set-up of the engine's environment, none of which the other tests go through.
TEST(ConverterDlg, ProgramStartsHeadlessAndNamesArgumentsItCannotList)
{
    // As in CI: offscreen, perhaps as root, no network. The window must come up and stay up.
    TempDir dir;
    WriteBmp(dir.File("given.bmp"), 2, 2);
    QProcess program;
    // Starts from this process's own environment, which carries the temporary configuration folder
    // set in main() below, so the child does not read the user's settings either.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    program.setProcessEnvironment(environment);
    // Of the three arguments only the first is an existing regular file. StartingFiles() turns
    // down the missing one and also the folder, since isFile() is false for both.
    program.start(KOLVEX_APP_PATH, {Q(dir.File("given.bmp")), Q(dir.File("missing.png")), Q(dir.Path())});
    ASSERT_TRUE(program.waitForStarted(10000));
    // The meaning is reversed here: false after two seconds is success, because the program is
    // still showing its window. Had it ended, its exit code and messages would explain why.
    EXPECT_FALSE(program.waitForFinished(2000)) << "exited with " << program.exitCode() << ": "
                                                 << program.readAllStandardError().toStdString();
    program.kill();
    program.waitForFinished(10000);
    // The program prints the names with qPrintable, which uses the local 8-bit encoding, so the
    // output is decoded in the same way.
    const QString errors = QString::fromLocal8Bit(program.readAllStandardError());
    EXPECT_TRUE(errors.contains("not a file, not listed: " + Q(dir.File("missing.png")))) << errors.toStdString();
    EXPECT_TRUE(errors.contains("not a file, not listed: " + Q(dir.Path()))) << errors.toStdString();
    EXPECT_FALSE(errors.contains("given.bmp")) << errors.toStdString();
}

// Neither path exists. The check for existing files is made in main() before the application
// object is built, so CConverterApp lists what it is given, in sorted order.
TEST(ConverterDlg, FilesTheProgramIsStartedWithAreListed)
{
    TempDir dir;
    QStringList listed;
    ModalWatcher watcher([&](QWidget* widget) {
        if (auto* dialog = qobject_cast<CConverterDlg*>(widget)) listed = dialog->Entries();
        widget->close();
    });
    CConverterApp application({Q(dir.File("b.png")), Q(dir.File("a.png"))});
    application.InitInstance();
    EXPECT_EQ(watcher.Seen(), 1);
    EXPECT_EQ(listed, QStringList({Q(dir.File("a.png")), Q(dir.File("b.png"))}));
}

TEST(ConverterDlg, ProgressShowsForALongBatchAndCancelStopsIt)
{
    TempDir dir;
    // Each picture is 1000 by 800 at 3 bytes a pixel, or 2.4 MB of noise, so the 48 come to about
    // 115 MB. Noise hardly compresses, which keeps the encoder busy long enough to be interrupted.
    constexpr int kFiles = 48;
    QStringList paths;
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "noise" + std::to_string(10 + i) + ".bmp";
        WriteNoiseBmp(dir.File(name), 1000, 800, static_cast<uint32_t>(i));
        paths << Q(dir.File(name));
    }
    Converter converter;
    converter.dialog.AddPaths(paths);
    converter.Choose("PNG ");
    // Two at a time: long enough on any machine for the progress to show and Cancel to stop it.
    converter.dialog.SetJobs(2);

    // Input to the window is refused while the batch runs, before the progress shows too.
    int comboIndexDuringBatch = -2;
    // Started before the click and due while the click is still blocked, so it fires inside the
    // event loop that runs during the batch.
    QTimer::singleShot(100, [&] {
        QTest::keyClick(converter.combo, Qt::Key_Down);
        comboIndexDuringBatch = converter.combo->currentIndex();
    });
    QString done, current, cancelText, cancelled;
    bool barMoving = false;
    ModalWatcher watcher([&](QWidget* widget) {
        // Two windows come by in turn: first the progress dialog, which is cancelled, and then the
        // summary. The branch for the summary stands first and returns, so the cast below can
        // insist on the progress dialog.
        if (auto* summary = qobject_cast<CBatchSummaryDlg*>(widget)) {
            auto* line = summary->findChild<QLabel*>("cancelledLine");
            cancelled = line ? line->text() : QString();
            summary->accept();
            return;
        }
        auto* progress = qobject_cast<CBatchProgressDlg*>(widget);
        ASSERT_NE(progress, nullptr) << widget->metaObject()->className();
        done = Child<QLabel>(*progress, "progressDone")->text();
        current = Child<QLabel>(*progress, "progressCurrent")->text();
        // Busy until the first file ends, then a share of the whole: never a bar standing at 0.
        auto* bar = Child<QProgressBar>(*progress, "progressBar");
        // A maximum of 0 puts a progress bar into its busy state, in which its value has no
        // meaning; otherwise the value must have left 0.
        barMoving = bar->maximum() == 0 || bar->value() > 0;
        auto* cancel = Child<QPushButton>(*progress, "cancelButton");
        cancelText = cancel->text();
        cancel->click();
    });
    QTest::mouseClick(converter.convert, Qt::LeftButton);

    EXPECT_EQ(watcher.Seen(), 2);
    EXPECT_EQ(cancelText, "取消");
    EXPECT_TRUE(QRegularExpression("^已完成 \\d+ 个文件，共 48 个$").match(done).hasMatch()) << done.toStdString();
    EXPECT_TRUE(QRegularExpression("^正在转换：noise\\d+\\.bmp").match(current).hasMatch()) << current.toStdString();
    EXPECT_TRUE(barMoving);
    EXPECT_EQ(comboIndexDuringBatch, converter.combo->currentIndex());
    EXPECT_TRUE(QRegularExpression("^已取消，\\d+ 个文件没有转换$").match(cancelled).hasMatch()) << cancelled.toStdString();

    // Whatever was written is whole; the rest is untouched, no temporary left behind.
    int converted = 0;
    // Cancelling can leave any number of outputs, so the test counts them by looking beside each
    // source. Loading each one in full shows that a file under its final name is complete.
    for (const QString& entry : converter.dialog.Entries()) {
        const std::string output = entry.toStdString() + "_Kolvex.PNG";
        if (!fs::exists(output)) continue;
        KvImage written(FORMAT_UNKNOWN);
        EXPECT_TRUE(written.Load(output.c_str(), FORMAT_PNG)) << output << ": " << written.LastError();
        EXPECT_EQ(written.Width(), 1000u);
        ++converted;
    }
    EXPECT_LT(converted, kFiles) << "Cancel did not stop the batch";
    // Exact to the file: with 5 outputs the folder must hold 53. A half-written or temporary file
    // would raise the number.
    EXPECT_EQ(FilesIn(dir.Path()), static_cast<size_t>(kFiles + converted));
    EXPECT_TRUE(converter.dialog.isVisible());
}

// Feeds the model with made-up times in milliseconds, so the arithmetic is checked without a real
// batch or a clock. File "a" stands twice in the list and counts twice, which makes the total
// 500,000 bytes.
TEST(ConverterDlg, ProgressCountsFilesInProgressBySizeAndEstimatesTheTimeLeft)
{
    TempDir dir;
    // Two sources of 100 KB and one of 200 KB.
    std::vector<std::string> entries = {dir.File("a"), dir.File("b"), dir.File("a"), dir.File("c")};
    ASSERT_TRUE(kvtest::WriteFile(entries[0], std::vector<uint8_t>(100000)));
    ASSERT_TRUE(kvtest::WriteFile(entries[1], std::vector<uint8_t>(100000)));
    ASSERT_TRUE(kvtest::WriteFile(entries[3], std::vector<uint8_t>(200000)));
    BatchProgressModel model(entries);
    EXPECT_EQ(model.Total(), 4u);
    EXPECT_FALSE(model.Fraction(0)) << "nothing is known before a file has ended";
    EXPECT_FALSE(model.Current());

    model.Started(entries[0], 0);
    model.Started(entries[1], 0);
    EXPECT_EQ(model.Current(), 0u);
    EXPECT_EQ(model.Running(), 2u);
    EXPECT_FALSE(model.SecondsLeft(500));
    // A name that is not in the list must change nothing; the number of finished files stays at 0.
    model.Ended(dir.File("not listed"), 500);
    EXPECT_EQ(model.Done(), 0u);
    // The first ends after a second: 100 KB a second on one thread.
    model.Ended(entries[0], 1000);
    model.Started(entries[2], 1000);  // the second "a" in the list
    EXPECT_EQ(model.Current(), 1u);
    ASSERT_TRUE(model.Fraction(1000));
    // Done: 100 KB; b half way at 1.0 s would be 100 KB, capped below whole: 95 KB; a again just started.
    EXPECT_NEAR(*model.Fraction(1000), (100000 + 95000) / 500000.0, 1e-9);
    // Half a second later the second "a" has reached 500 of its expected 1000 ms and adds 50,000
    // bytes. File b stays at its cap of 95,000, so the share rises from 0.39 to 0.49.
    EXPECT_NEAR(*model.Fraction(1500), (100000 + 95000 + 50000) / 500000.0, 1e-9);
    model.Ended(entries[1], 1000);
    model.Ended(entries[2], 2000);
    model.Started(entries[3], 2000);
    // c, twice the size, is expected to take two seconds.
    const double at3 = (300000 + 100000) / 500000.0;
    // One of the two seconds expected for c has passed, so half of its 200,000 bytes count:
    // 400,000 of 500,000 is 0.8.
    EXPECT_NEAR(*model.Fraction(3000), at3, 1e-9);
    ASSERT_TRUE(model.SecondsLeft(3000));
    // The time left is scaled from the time passed: 3 seconds for 0.8 of the work leaves 3 * 0.2 /
    // 0.8 = 0.75 seconds.
    EXPECT_NEAR(*model.SecondsLeft(3000), 3.0 * (1 - at3) / at3, 1e-9);
    model.Ended(entries[3], 4000);
    EXPECT_EQ(model.Done(), 4u);
    EXPECT_NEAR(*model.Fraction(4000), 1.0, 1e-9);
    EXPECT_FALSE(model.Current());

    struct Duration {
        double seconds;
        bool tenths;
        const char* text;
    };
    // Tenths are shown only below a minute: 125 seconds reads 2 分 05 秒 although tenths were asked
    // for. Without tenths 0.2 becomes 1 and not 0, and an hour stays 60 minutes, as there is no
    // unit above.
    for (const Duration& d : {Duration{3.24, true, "3.2 秒"}, Duration{0.01, true, "0.0 秒"}, Duration{0.2, false, "1 秒"},
                              Duration{42.6, false, "43 秒"}, Duration{125, true, "2 分 05 秒"}, Duration{3600, false, "60 分 00 秒"}})
        EXPECT_EQ(DurationText(d.seconds, d.tenths), d.text) << d.seconds;
}

TEST(ConverterDlg, AShortBatchShowsNoProgressButItsSummaryWithTheOutputFolder)
{
    TempDir dir;
    WriteBmp(dir.File("small.bmp"), 4, 4);
    Converter converter;
    converter.dialog.AddPaths({Q(dir.File("small.bmp"))});
    converter.Choose("BMP ");
    // Has to exist before the folder button is pressed in the handler below, or the desktop's real
    // file manager would be asked to open the folder.
    UrlCatcher opened;
    QString heading;
    // Starts as true, the wrong answer, so the check at the end cannot pass if the handler never
    // ran.
    bool failures = true;
    ModalWatcher watcher([&](QWidget* widget) {
        auto* summary = qobject_cast<CBatchSummaryDlg*>(widget);
        ASSERT_NE(summary, nullptr) << widget->metaObject()->className();
        heading = Child<QLabel>(*summary, "summaryHeading")->text();
        failures = summary->findChild<QWidget*>("failureList") != nullptr;
        Child<QPushButton>(*summary, "openFolderButton")->click();
        summary->accept();
    });
    QTest::mouseClick(converter.convert, Qt::LeftButton);
    // The progress dialog's timer would fire here if the batch had left it behind.
    QTest::qWait(kProgressDelayMs + 200);
    // Checked only after waiting past the progress delay, so a progress dialog turning up late
    // would be counted as a second window.
    EXPECT_EQ(watcher.Seen(), 1);
    EXPECT_TRUE(QRegularExpression("^已转换 1 个文件，用时 \\d+\\.\\d 秒$").match(heading).hasMatch()) << heading.toStdString();
    EXPECT_FALSE(failures);
    EXPECT_EQ(opened.urls, QList<QUrl>({QUrl::fromLocalFile(Q(dir.Path()))}));
    EXPECT_TRUE(fs::exists(dir.File("small.bmp_Kolvex.BMP")));
}

// Builds the batch's result by hand, which reaches states that are awkward to produce with real
// files, such as a refused write. The fields of an outcome are the source, the output, the result
// and the reason.
TEST(ConverterDlg, SummaryCountsTheCancelledAndOpensNoFolderWhenNothingWasWritten)
{
    BatchRunResult run;
    run.outcomes.push_back(EntryOutcome{"/p/a.bmp", "", EntryResult::Skipped, "not a picture"});
    // Has an output path but no reason. The dialog supplies a text of its own, "无法写入", and the
    // path must not count as a written file, so the folder button stays disabled.
    run.outcomes.push_back(EntryOutcome{"/p/b.bmp", "/q/b.bmp_Kolvex.WBMP", EntryResult::Refused, ""});
    run.notTried = 7;
    run.cancelled = true;
    // Chosen so that rounding and the change to minutes both show: 75.04 seconds must read 1 分 15
    // 秒.
    run.seconds = 75.04;
    CBatchSummaryDlg summary(run, QString());
    EXPECT_EQ(Child<QLabel>(summary, "summaryHeading")->text(), "已转换 0 个文件，用时 1 分 15 秒");
    EXPECT_EQ(Child<QLabel>(summary, "cancelledLine")->text(), "已取消，7 个文件没有转换");
    EXPECT_EQ(Child<QLabel>(summary, "failureHeading")->text(), "2 个文件没有完整转换：");
    EXPECT_EQ(Child<QPlainTextEdit>(summary, "failureList")->toPlainText(), "/p/a.bmp: not a picture\n/p/b.bmp: 无法写入");
    EXPECT_FALSE(Child<QPushButton>(summary, "openFolderButton")->isEnabled());

    // With an output folder set, that folder is the one to open; without, the first output's.
    run.outcomes.push_back(EntryOutcome{"/p/c.bmp", "/p/sub/c.bmp_Kolvex.PNG", EntryResult::Partial, "short file"});
    run.outcomes.push_back(EntryOutcome{"/r/d.bmp", "/r/d.bmp_Kolvex.PNG", EntryResult::Converted, ""});
    // The refused entry's /q comes earlier in the list but wrote nothing, so it is passed over. A
    // partly converted file did write one, so its folder is taken ahead of the later /r.
    EXPECT_EQ(CBatchSummaryDlg::OutputFolder(run, QString()), "/p/sub");
    EXPECT_EQ(CBatchSummaryDlg::OutputFolder(run, "/out"), "/out");
}

// The files in the folder hold three bytes that are no picture, so taking them up from a folder is
// decided by name alone. Hidden files and folders, unknown or absent extensions and the program's
// own outputs are passed over.
TEST(ConverterDlg, DroppedFilesAndFoldersAreAddedOnlyReadableFilesFromFolders)
{
    TempDir dir;
    WriteBmp(dir.File("dropped b.bmp"), 2, 2);
    WriteBmp(dir.File("dropped a.bmp"), 2, 2);
    fs::create_directories(dir.File("folder/sub/deeper"));
    fs::create_directories(dir.File("folder/.hidden"));
    fs::create_directories(dir.File("empty/sub"));
    for (const char* name : {"folder/top.PNG", "folder/sub/photo.jpeg", "folder/sub/deeper/scan.tiff",
                             "folder/notes.txt", "folder/noextension", "folder/.hidden/secret.bmp",
                             "folder/sub/photo.jpeg_Kolvex.BMP", "folder/sub/.dot.png", "empty/sub/readme.md"})
        ASSERT_TRUE(kvtest::WriteFile(dir.File(name), {1, 2, 3}));
    // A link back up the tree is not followed.
    fs::create_directory_symlink(dir.File("folder"), dir.File("folder/sub/loop"));
    Converter converter;
    QWidget* target = converter.list->viewport();

    // Plays both halves of a drag onto the list. The drop is sent only if the enter event was
    // accepted, as Qt itself would do, and the data lives on the stack, which suffices because
    // sendEvent() delivers at once.
    auto drop = [&](const QStringList& paths) {
        QMimeData data;
        QList<QUrl> urls;
        for (const QString& path : paths) urls << QUrl::fromLocalFile(path);
        data.setUrls(urls);
        const QPoint at(20, 20);
        QDragEnterEvent enter(at, Qt::CopyAction | Qt::MoveAction | Qt::LinkAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &enter);
        const bool accepted = enter.isAccepted();
        QDropEvent dropped(QPointF(at), Qt::CopyAction | Qt::MoveAction | Qt::LinkAction, &data, Qt::LeftButton, Qt::NoModifier);
        if (accepted) QApplication::sendEvent(target, &dropped);
        // Copy must be the action reported back even though move and link are offered too. After a
        // move the program the files came from may delete them.
        return accepted && dropped.isAccepted() && dropped.dropAction() == Qt::CopyAction;
    };
    EXPECT_TRUE(drop({Q(dir.File("dropped b.bmp")), Q(dir.File("folder")), Q(dir.File("gone.png")),
                      Q(dir.File("dropped a.bmp"))}));
    // With nothing but a missing file the drag is refused, whereas in the drop above the same path
    // was merely left out because others could be used.
    EXPECT_FALSE(drop({Q(dir.File("gone.png"))}));
    EXPECT_TRUE(drop({Q(dir.File("dropped a.bmp"))}));
    // Three dropped entries, one of them a repeat, and three from the folder make the 6 that the
    // last line of the test expects again.
    EXPECT_EQ(converter.dialog.Entries(),
              QStringList({Q(dir.File("dropped a.bmp")), Q(dir.File("dropped a.bmp")), Q(dir.File("dropped b.bmp")),
                           Q(dir.File("folder/sub/deeper/scan.tiff")), Q(dir.File("folder/sub/photo.jpeg")),
                           Q(dir.File("folder/top.PNG"))}));

    // A folder without one readable file says so, once the drop is over.
    QString message;
    ModalWatcher watcher([&](QWidget* widget) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        ASSERT_NE(box, nullptr) << widget->metaObject()->className();
        message = box->text();
        box->accept();
    });
    EXPECT_TRUE(drop({Q(dir.File("empty"))}));
    // The message opens from the event loop after the drop has returned, so the loop must be run
    // for a moment; the watcher's timer closes the box in the same wait.
    QTest::qWait(100);
    EXPECT_EQ(watcher.Seen(), 1);
    EXPECT_EQ(message, "文件夹中没有 Kolvex 能读取的图像：" + Q(dir.File("empty")));
    EXPECT_EQ(converter.list->count(), 6);
}

// Every English locale gives English, whatever the country. Every other one tried, Taiwan and
// Germany included, gives the same Chinese texts.
TEST(ConverterDlg, TheSystemLocaleChoosesTheLanguageQtDialogsFollow)
{
    struct Case {
        QLocale locale;
        QString convert, addFiles, label, request, ok;
    };
    const Case cases[] = {
        {QLocale(QLocale::English, QLocale::UnitedStates), "Convert", "Add Files...", "Target format",
         "Please choose a target file type.", "OK"},
        {QLocale(QLocale::English, QLocale::UnitedKingdom), "Convert", "Add Files...", "Target format",
         "Please choose a target file type.", "OK"},
        {QLocale(QLocale::Chinese, QLocale::China), "转换", "获取多个文件", "转换格式", "请选择目标文件类型", "确定"},
        {QLocale(QLocale::Chinese, QLocale::Taiwan), "转换", "获取多个文件", "转换格式", "请选择目标文件类型", "确定"},
        {QLocale(QLocale::German, QLocale::Germany), "转换", "获取多个文件", "转换格式", "请选择目标文件类型", "确定"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale.name().toStdString());
        // Must live as long as the dialog and be installed before it, since the captions are
        // compared as the dialog was built.
        const Translations translations(c.locale);
        Converter converter;
        EXPECT_EQ(converter.convert->text(), c.convert);
        EXPECT_EQ(converter.addFiles->text(), c.addFiles);
        EXPECT_EQ(Child<QLabel>(converter.dialog, "formatLabel")->text(), c.label);
        converter.dialog.AddPaths({"/nowhere/x.bmp"});
        QString request, ok;
        ModalWatcher watcher([&](QWidget* widget) {
            auto* message = qobject_cast<QMessageBox*>(widget);
            ASSERT_NE(message, nullptr) << widget->metaObject()->className();
            request = message->text();
            // This caption comes from Qt and not from the dialog, so it shows whether Qt's own
            // texts were switched to the same language.
            ok = message->button(QMessageBox::Ok)->text();
            message->button(QMessageBox::Ok)->click();
        });
        QTest::mouseClick(converter.convert, Qt::LeftButton);
        EXPECT_EQ(request, c.request);
        EXPECT_EQ(ok, c.ok) << "Qt's own buttons speak the window's language";
    }
}

// Names ending in letters with descenders, next to Chinese characters, are the tall case: the row
// must be at least as high as the text's bounding box, or parts of letters would be cut off.
TEST(ConverterDlg, ListRowsShowNamesWholeAndLatinTextHasALatinFace)
{
    Converter converter;
    converter.dialog.AddPaths({"/pictures/cat.png_Kolvex.JPG", "/pictures/转换_gjpqy.png"});
    for (int i = 0; i < converter.list->count(); ++i) {
        QListWidgetItem* item = converter.list->item(i);
        const QRect ink = converter.list->fontMetrics().boundingRect(item->text());
        EXPECT_GE(converter.list->visualItemRect(item).height(), ink.height()) << item->text().toStdString();
    }
    // Latin text is drawn in a face of its own; the layout stays measured in the Ming face.
    const QString latinFace = QFontInfo(converter.dialog.font()).family();
    // QFontInfo reports the family actually in use, which can differ from the one asked for when a
    // font is not installed. Comparing requested names would prove nothing here.
    const QString mingFace = QFontInfo(DialogUnitsFont()).family();
    EXPECT_NE(latinFace, mingFace);
    EXPECT_TRUE(QFontMetrics(DialogUnitsFont()).inFont(QChar(0x8f6c))) << mingFace.toStdString();
}

// Clears the options the window remembers, before and after a test that sets them.
struct FreshSettings {
    // Without arguments QSettings goes by the organisation and application names set in main()
    // below, and XDG_CONFIG_HOME points to a temporary folder there, so clearing does not reach
    // the user's settings.
    FreshSettings() { QSettings().clear(); }
    // Being a destructor, it also runs when an ASSERT_ ends the test early. Tests declare this
    // object first, so it is destroyed last, after the dialogs declared below it.
    ~FreshSettings() { QSettings().clear(); }
};

// Replaces the selection with the rows given. Each row has to exist, because item() returns null
// for a row outside the list.
void SelectRows(QListWidget* list, std::initializer_list<int> rows)
{
    list->clearSelection();
    for (const int row : rows) list->item(row)->setSelected(true);
}

TEST(ConverterDlg, EntriesAreRemovedByDeleteButtonAndMenuAndTheListCleared)
{
    Converter converter;
    auto* remove = Child<QPushButton>(converter.dialog, "removeButton");
    auto* clear = Child<QPushButton>(converter.dialog, "clearButton");
    EXPECT_FALSE(remove->isEnabled());
    EXPECT_FALSE(clear->isEnabled());
    // The list sorts these to a, b, c, c, d, e, and the row numbers used below refer to that order
    // and not to the order given here.
    converter.dialog.AddPaths({"/p/a.png", "/p/b.png", "/p/c.png", "/p/d.png", "/p/e.png", "/p/c.png"});
    EXPECT_TRUE(clear->isEnabled());
    EXPECT_FALSE(remove->isEnabled()) << "nothing selected";

    // Delete with the focus in the list removes every selected entry; the next one is selected.
    converter.list->setFocus();
    // Rows 1 and 3 are b and the second c. The first c stays and moves up to row 1, where the
    // current row is expected afterwards.
    SelectRows(converter.list, {1, 3});
    EXPECT_TRUE(remove->isEnabled());
    QTest::keyClick(converter.list, Qt::Key_Delete);
    EXPECT_EQ(converter.dialog.Entries(), QStringList({"/p/a.png", "/p/c.png", "/p/d.png", "/p/e.png"}));
    EXPECT_EQ(converter.list->currentRow(), 1);
    // Of two equal entries only the selected one goes.
    SelectRows(converter.list, {1});
    QTest::mouseClick(remove, Qt::LeftButton);
    EXPECT_EQ(converter.dialog.Entries(), QStringList({"/p/a.png", "/p/d.png", "/p/e.png"}));

    // The list's menu: remove, then clear.
    auto menuPick = [&](int actionIndex) {
        QStringList texts;
        ModalWatcher watcher([&](QWidget* widget) {
            auto* menu = qobject_cast<QMenu*>(widget);
            ASSERT_NE(menu, nullptr) << widget->metaObject()->className();
            for (QAction* action : menu->actions()) texts << (action->isSeparator() ? "-" : action->text());
            // trigger() runs the action but does not close the menu, so close() follows to end the
            // menu's exec(); the texts were read before, as the action may change the list.
            menu->actions().at(actionIndex)->trigger();
            menu->close();
        });
        QWidget* target = converter.list->viewport();
        const QPoint position(10, 10);
        QContextMenuEvent click(QContextMenuEvent::Mouse, position, target->mapToGlobal(position));
        QApplication::sendEvent(target, &click);
        EXPECT_EQ(watcher.Seen(), 1);
        return texts;
    };
    // Of a, d and e this selects the first and the last, so removing them leaves d alone and shows
    // that rows need not be adjacent.
    SelectRows(converter.list, {0, 2});
    EXPECT_EQ(menuPick(0), QStringList({"移除(&R)", "清空列表(&L)", "-", "关闭(&C)", "-", "关于 Kolvex(&A)..."}));
    EXPECT_EQ(converter.dialog.Entries(), QStringList({"/p/d.png"}));
    menuPick(1);
    EXPECT_EQ(converter.list->count(), 0);
    EXPECT_FALSE(clear->isEnabled());

    converter.dialog.AddPaths({"/p/x.png"});
    QTest::mouseClick(clear, Qt::LeftButton);
    EXPECT_EQ(converter.list->count(), 0);
    EXPECT_TRUE(converter.dialog.isVisible());
}

TEST(ConverterDlg, AddFolderListsTheReadableFilesUnderTheChosenFolder)
{
    TempDir dir;
    fs::create_directories(dir.File("photos/2026"));
    for (const char* name : {"photos/a.jpg", "photos/2026/b.CR2", "photos/2026/c.pgm", "photos/list.csv"})
        ASSERT_TRUE(kvtest::WriteFile(dir.File(name), {1}));
    Converter converter;
    auto* button = Child<QPushButton>(converter.dialog, "addFolderButton");
    bool directoryMode = false;
    ModalWatcher watcher([&](QWidget* widget) {
        auto* files = qobject_cast<QFileDialog*>(widget);
        ASSERT_NE(files, nullptr) << widget->metaObject()->className();
        directoryMode = files->fileMode() == QFileDialog::Directory;
        files->setDirectory(Q(dir.Path()));
        // The folder is chosen from its parent, set just above, so the dialog has an existing
        // entry to accept.
        files->selectFile(Q(dir.File("photos")));
        static_cast<QDialog*>(files)->accept();
    });
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(watcher.Seen(), 1);
    EXPECT_TRUE(directoryMode);
    EXPECT_EQ(converter.dialog.Entries(), QStringList({Q(dir.File("photos/2026/b.CR2")), Q(dir.File("photos/2026/c.pgm")),
                                                       Q(dir.File("photos/a.jpg"))}));
}

// Checks the quality and the output folder twice: that they come back in a second window, and that
// they change what the batch writes. The second is proved by comparing bytes with a direct call to
// the converter.
TEST(ConverterDlg, QualityAndOutputFolderAreRememberedAndReachTheBatch)
{
    FreshSettings fresh;
    TempDir dir;
    WriteNoiseBmp(dir.File("noise.bmp"), 64, 64, 3);
    fs::create_directory(dir.File("out"));
    {
        // The block destroys the first window before the second is built, so the values can only
        // have travelled through the settings.
        Converter converter;
        auto* quality = Child<QSpinBox>(converter.dialog, "qualitySpin");
        EXPECT_EQ(quality->value(), 90);
        EXPECT_EQ(quality->minimum(), 1);
        EXPECT_EQ(quality->maximum(), 100);
        // Only targets whose encoders take a quality enable it.
        for (const auto& [item, enabled] : std::vector<std::pair<QString, bool>>{
                 {"PNG ", false}, {"JPG ", true}, {"BMP ", false}, {"JP2 ", true}, {"JPC ", true}, {"TIF ", true}}) {
            converter.Choose(item);
            EXPECT_EQ(quality->isEnabled(), enabled) << item.toStdString();
        }
        quality->setValue(35);
        Child<QLineEdit>(converter.dialog, "outputEdit")->setText(Q(dir.File("out")));
    }
    Converter converter;
    EXPECT_EQ(Child<QSpinBox>(converter.dialog, "qualitySpin")->value(), 35);
    EXPECT_EQ(Child<QLineEdit>(converter.dialog, "outputEdit")->text(), Q(dir.File("out")));
    converter.dialog.AddPaths({Q(dir.File("noise.bmp"))});
    converter.Choose("JPG ");
    {
        // The block ends this watcher before the next one is made. Two alive at once would both
        // poll and both handle the same window.
        ModalWatcher summary([](QWidget* widget) { widget->close(); });
        QTest::mouseClick(converter.convert, Qt::LeftButton);
        EXPECT_EQ(summary.Seen(), 1);
    }
    EXPECT_FALSE(fs::exists(dir.File("noise.bmp_Kolvex.JPG"))) << "written beside the source";
    EntryOptions options;
    // The reference is converted with quality 35 into a folder of its own, since the output's name
    // would be the same in both cases. Equal bytes mean that the batch used this quality and not
    // the default of 90.
    options.quality = 35;
    fs::create_directory(dir.File("expected"));
    options.outputDir = dir.File("expected");
    const std::string item = "JPG ";
    const std::vector<EntryOutcome> expected = ConvertEntry(dir.File("noise.bmp"), std::span<const std::string>(&item, 1), options);
    ASSERT_EQ(expected.size(), 1u);
    EXPECT_EQ(kvtest::ReadFile(dir.File("out/noise.bmp_Kolvex.JPG")), kvtest::ReadFile(expected[0].output));

    // An output folder that is not there: said, and nothing converted.
    Child<QLineEdit>(converter.dialog, "outputEdit")->setText(Q(dir.File("missing")));
    QString message;
    {
        ModalWatcher request([&](QWidget* widget) {
            auto* box = qobject_cast<QMessageBox*>(widget);
            ASSERT_NE(box, nullptr) << widget->metaObject()->className();
            message = box->text();
            box->accept();
        });
        QTest::mouseClick(converter.convert, Qt::LeftButton);
        EXPECT_EQ(request.Seen(), 1);
    }
    EXPECT_EQ(message, "输出文件夹不存在：" + Q(dir.File("missing")));
    // The folder typed in must not be created on the user's behalf.
    EXPECT_FALSE(fs::exists(dir.File("missing")));

    // Cleared, the outputs go beside their sources again.
    Child<QLineEdit>(converter.dialog, "outputEdit")->clear();
    ModalWatcher again([](QWidget* widget) { widget->close(); });
    QTest::mouseClick(converter.convert, Qt::LeftButton);
    EXPECT_TRUE(fs::exists(dir.File("noise.bmp_Kolvex.JPG")));
}

// Converts the same photo in two windows, first with the default choice and then with the last
// one. Both write the same output name, so the second result replaces the first and is what gets
// read.
TEST(ConverterDlg, MetadataChoiceIsRememberedAndReachesTheBatch)
{
    FreshSettings fresh;
    TempDir dir;
    {
        // A JPEG with an EXIF block (IFD0: Make "K") and an XMP packet.
        KvImage photo(16, 8, 24, FORMAT_JPG);
        photo.Fill(128);
        const std::vector<uint8_t> exif = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x0F, 0x01, 2, 0, 2, 0, 0, 0,
                                           'K', 0, 0, 0, 0, 0, 0, 0};
        const std::string xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>";
        ASSERT_TRUE(photo.SetMetadataBlob(KvMetadata::kExif, exif.data(), exif.size()));
        ASSERT_TRUE(photo.SetMetadataBlob(KvMetadata::kXmp, reinterpret_cast<const uint8_t*>(xmp.data()), xmp.size()));
        ASSERT_TRUE(photo.Save(dir.File("photo.jpg").c_str(), FORMAT_JPG)) << photo.LastError();
    }
    const auto convert = [&](Converter& converter) {
        converter.dialog.AddPaths({Q(dir.File("photo.jpg"))});
        converter.Choose("PNG ");
        ModalWatcher summary([](QWidget* widget) { widget->close(); });
        QTest::mouseClick(converter.convert, Qt::LeftButton);
        EXPECT_EQ(summary.Seen(), 1);
        KvImage output;
        EXPECT_TRUE(output.Load(dir.File("photo.jpg_Kolvex.PNG").c_str(), FORMAT_PNG));
        return output.MetadataRecord();
    };
    {
        Converter converter;
        auto* metadata = Child<QComboBox>(converter.dialog, "metadataCombo");
        ASSERT_EQ(metadata->count(), 3);
        EXPECT_EQ(metadata->currentIndex(), 0);
        const auto kept = convert(converter);
        // The record may be absent altogether, so this is asserted before the two blocks are
        // looked at.
        ASSERT_TRUE(kept);
        EXPECT_FALSE(kept->Exif().empty());
        EXPECT_FALSE(kept->Xmp().empty());
        metadata->setCurrentIndex(2);
    }
    Converter converter;
    EXPECT_EQ(Child<QComboBox>(converter.dialog, "metadataCombo")->currentIndex(), 2);
    const auto stripped = convert(converter);
    // Either outcome counts as stripped: no record at all, or one whose EXIF and XMP are both
    // empty.
    EXPECT_TRUE(!stripped || (stripped->Exif().empty() && stripped->Xmp().empty()));
}

// The colour choice: profiles kept at first, remembered, and "转换为 sRGB" writes what the
// command line's --colour srgb writes: sRGB samples and no profile.
TEST(ConverterDlg, ColourChoiceIsRememberedAndReachesTheBatch)
{
    FreshSettings fresh;
    TempDir dir;
    const std::vector<uint8_t> profile = kvtest::WideGamutRgbProfile();
    ASSERT_FALSE(profile.empty());
    {
        KvImage photo(16, 8, 24, FORMAT_PNG);
        // A gradient within the range of a byte: the first channel ends at 240, the second falls
        // from 200 to 60, the third rises to 210. Varied colours make sure that a change of
        // profile alters some samples.
        for (uint32_t row = 0; row < 8; ++row) {
            uint8_t* pixel = photo.RowPointer(row);
            for (uint32_t x = 0; x < 16; ++x, pixel += 3) {
                pixel[0] = static_cast<uint8_t>(x * 16);
                pixel[1] = static_cast<uint8_t>(200 - row * 20);
                pixel[2] = static_cast<uint8_t>(60 + x * 10);
            }
        }
        ASSERT_TRUE(photo.SetMetadataBlob(KvMetadata::kIcc, profile.data(), profile.size()));
        ASSERT_TRUE(photo.Save(dir.File("wide.png").c_str(), FORMAT_PNG)) << photo.LastError();
    }
    const auto convert = [&](Converter& converter) {
        converter.dialog.AddPaths({Q(dir.File("wide.png"))});
        converter.Choose("PNG ");
        ModalWatcher summary([](QWidget* widget) { widget->close(); });
        QTest::mouseClick(converter.convert, Qt::LeftButton);
        EXPECT_EQ(summary.Seen(), 1);
        return kvtest::ReadFile(dir.File("wide.png_Kolvex.PNG"));
    };
    // Converts the source without the window, into a folder named after the choice, and returns
    // the file's bytes. It may be called again for the same choice, since create_directory() does
    // not fail on a folder that is already there.
    const auto expected = [&](ColourOutput colour) {
        EntryOptions options;
        options.colour = colour;
        const std::string folder = dir.File(colour == ColourOutput::kSrgb ? "srgb" : "kept");
        fs::create_directory(folder);
        options.outputDir = folder;
        const std::string item = "PNG ";
        const std::vector<EntryOutcome> outcomes = ConvertEntry(dir.File("wide.png"), std::span<const std::string>(&item, 1), options);
        EXPECT_EQ(outcomes.size(), 1u);
        return outcomes.empty() ? std::vector<uint8_t>() : kvtest::ReadFile(outcomes[0].output);
    };
    {
        Converter converter;
        auto* colour = Child<QComboBox>(converter.dialog, "colourCombo");
        ASSERT_EQ(colour->count(), 2);
        EXPECT_EQ(colour->currentIndex(), 0);
        EXPECT_EQ(colour->itemText(0), "保留配置文件");
        EXPECT_EQ(colour->itemText(1), "转换为 sRGB");
        // A label's buddy receives the focus when the label's accelerator is pressed.
        EXPECT_EQ(Child<QLabel>(converter.dialog, "colourLabel")->buddy(), colour);
        const std::vector<uint8_t> kept = convert(converter);
        ASSERT_FALSE(kept.empty());
        EXPECT_EQ(kept, expected(ColourOutput::kKeepProfile));
        KvImage output;
        ASSERT_TRUE(output.Load(dir.File("wide.png_Kolvex.PNG").c_str(), FORMAT_PNG));
        EXPECT_EQ(output.Metadata().Icc(), profile);
        colour->setCurrentIndex(1);
    }
    Converter converter;
    EXPECT_EQ(Child<QComboBox>(converter.dialog, "colourCombo")->currentIndex(), 1);
    const std::vector<uint8_t> converted = convert(converter);
    ASSERT_FALSE(converted.empty());
    EXPECT_EQ(converted, expected(ColourOutput::kSrgb));
    // Guards the comparison before it: if both choices gave the same bytes, matching one of them
    // would say nothing about which was used.
    EXPECT_NE(converted, expected(ColourOutput::kKeepProfile));
    KvImage output;
    ASSERT_TRUE(output.Load(dir.File("wide.png_Kolvex.PNG").c_str(), FORMAT_PNG));
    EXPECT_TRUE(output.Metadata().Icc().empty());
}

// The GIF true-colour choice: off at first, enabled for the GIF target only, remembered, and
// the batch writes what the command line's --gif-truecolour writes.
TEST(ConverterDlg, GifTrueColourIsRememberedAndReachesTheBatch)
{
    FreshSettings fresh;
    TempDir dir;
    // The 1200 pixels of noise have far more colours than the 256 a GIF palette can hold, so
    // reducing them and keeping them must give different files.
    WriteNoiseBmp(dir.File("noise.bmp"), 40, 30, 3);
    {
        Converter converter;
        auto* check = Child<QCheckBox>(converter.dialog, "gifTrueColourCheck");
        EXPECT_FALSE(check->isChecked());
        for (const auto& [item, enabled] : std::vector<std::pair<QString, bool>>{{"PNG ", false}, {"GIF ", true}, {"TIF ", false}}) {
            converter.Choose(item);
            EXPECT_EQ(check->isEnabled(), enabled) << item.toStdString();
        }
        // Set while TIF is the target and the box is disabled. The choice is still remembered and
        // takes effect once GIF is chosen in the next window.
        check->setChecked(true);
    }
    Converter converter;
    EXPECT_TRUE(Child<QCheckBox>(converter.dialog, "gifTrueColourCheck")->isChecked());
    converter.dialog.AddPaths({Q(dir.File("noise.bmp"))});
    converter.Choose("GIF ");
    {
        ModalWatcher summary([](QWidget* widget) { widget->close(); });
        QTest::mouseClick(converter.convert, Qt::LeftButton);
        EXPECT_EQ(summary.Seen(), 1);
    }
    const std::vector<uint8_t> written = kvtest::ReadFile(dir.File("noise.bmp_Kolvex.GIF"));
    ASSERT_FALSE(written.empty());
    // Compares the window's file with both kinds of reference: it must equal the true-colour one
    // and must differ from the reduced one, hence the loop variable as the expected value.
    for (const bool trueColour : {true, false}) {
        EntryOptions options;
        options.gifTrueColour = trueColour;
        fs::create_directory(dir.File(trueColour ? "whole" : "reduced"));
        options.outputDir = dir.File(trueColour ? "whole" : "reduced");
        const std::string item = "GIF ";
        const std::vector<EntryOutcome> expected = ConvertEntry(dir.File("noise.bmp"), std::span<const std::string>(&item, 1), options);
        ASSERT_EQ(expected.size(), 1u);
        EXPECT_EQ(written == kvtest::ReadFile(expected[0].output), trueColour);
    }
}

// Converts the same seven sources through the window and through the command-line program and
// compares the files. Cleared settings matter here: a quality remembered from another test would
// make the two differ.
TEST(ConverterDlg, TheWindowWritesTheBytesTheCommandLineWrites)
{
    FreshSettings fresh;
    TempDir dir;
    QStringList sources;
    for (int i = 0; i < 6; ++i) {
        const std::string name = std::to_string(i) + "n.bmp";
        // The sizes grow from 40 by 30 to 75 by 55, so widths of different remainders are met,
        // where rows may need padding.
        WriteNoiseBmp(dir.File(name), 40 + 7 * i, 30 + 5 * i, static_cast<uint32_t>(i));
        sources << Q(dir.File(name));
    }
    WriteBmp(dir.File("flat.bmp"), 17, 9);
    sources << Q(dir.File("flat.bmp"));
    for (const char* item : {"JPG ", "PNG ", "TIF "}) {
        SCOPED_TRACE(item);
        const std::string name(item, 3);
        const std::string window = dir.File("window" + name), cli = dir.File("cli" + name);
        fs::create_directory(window);
        fs::create_directory(cli);
        {
            Converter converter;
            converter.dialog.AddPaths(sources);
            converter.Choose(item);
            Child<QLineEdit>(converter.dialog, "outputEdit")->setText(Q(window));
            ModalWatcher summary([](QWidget* widget) { widget->close(); });
            QTest::mouseClick(converter.convert, Qt::LeftButton);
            EXPECT_EQ(summary.Seen(), 1);
        }
        QProcess program;
        QStringList arguments = {"-q", "-t", Q(name), "--output-dir", Q(cli)};
        program.start(KOLVEX_CONVERT_PATH, arguments + sources);
        // Allows a minute. It is also false when the program could not be started, so a wrong path
        // fails here and not in the comparison.
        ASSERT_TRUE(program.waitForFinished(60000));
        EXPECT_EQ(program.exitCode(), 0) << program.readAllStandardError().toStdString();
        size_t compared = 0;
        for (const auto& file : fs::directory_iterator(cli)) {
            const std::string ours = window + "/" + file.path().filename().string();
            ASSERT_TRUE(fs::exists(ours)) << ours;
            EXPECT_EQ(kvtest::ReadFile(ours), kvtest::ReadFile(file.path().string())) << ours;
            ++compared;
        }
        // Without this an empty output folder would pass, as the loop above would compare nothing.
        // The next line makes sure the window wrote no extra files either.
        EXPECT_EQ(compared, static_cast<size_t>(sources.size()));
        EXPECT_EQ(FilesIn(window), compared);
    }
}

// Every visible text of root and its children that its widget cuts off, as
// "widget "text": needed > room". Lists, text views and the progress bar scroll or draw no
// text of their own and are left out.
QStringList ClippedTexts(QWidget& root)
{
    QStringList clipped;
    QList<QWidget*> widgets = root.findChildren<QWidget*>();
    // findChildren() does not return the widget it is called on, so the root is put in front by
    // hand.
    widgets.prepend(&root);
    for (QWidget* widget : widgets) {
        if (widget != &root && !widget->isVisibleTo(&root)) continue;
        const QFontMetrics metrics = widget->fontMetrics();
        QStyle* style = widget->style();
        const QString name = widget->objectName().isEmpty() ? widget->metaObject()->className() : widget->objectName();
        // Notes a text only when it needs more than it has; an exact fit passes. An entry reads
        // like formatLabel "转换格式": wide 50 > 43.
        auto check = [&](const QString& text, int needed, int room, const char* what) {
            if (needed > room) clipped << QString("%1 \"%2\": %3 %4 > %5").arg(name, text, what).arg(needed).arg(room);
        };
        if (auto* label = qobject_cast<QLabel*>(widget)) {
            // A label that wraps can use several lines, so the width of its whole text says
            // nothing about clipping.
            if (label->text().isEmpty() || label->wordWrap()) continue;
            const QRect room = label->contentsRect().adjusted(label->margin(), label->margin(), -label->margin(), -label->margin());
            check(label->text(), metrics.horizontalAdvance(label->text()), room.width(), "wide");
            check(label->text(), metrics.height(), room.height(), "high");
        } else if (auto* button = qobject_cast<QPushButton*>(widget)) {
            QStyleOptionButton option;
            option.initFrom(button);
            // Asks the style for the area inside the frame and padding, because the button's own
            // width would count pixels on which no text can be drawn.
            const QRect room = style->subElementRect(QStyle::SE_PushButtonContents, &option, button);
            // The ampersand marks the accelerator and is not drawn, so "移除(&R)" is measured as
            // 移除(R).
            const QString text = QString(button->text()).remove('&');
            check(text, metrics.horizontalAdvance(text), room.width(), "wide");
            check(text, metrics.height(), room.height(), "high");
        } else if (auto* combo = qobject_cast<QComboBox*>(widget)) {
            QStyleOptionComboBox option;
            option.initFrom(combo);
            option.editable = combo->isEditable();
            const QRect room = style->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, combo);
            // Measures every item and not just the chosen one, as any of them may come to stand in
            // the closed box.
            for (int i = 0; i < combo->count(); ++i)
                check(combo->itemText(i), metrics.horizontalAdvance(combo->itemText(i)), room.width(), "wide");
            check("", metrics.height(), room.height(), "high");
        } else if (auto* spin = qobject_cast<QSpinBox*>(widget)) {
            // The size hint of a spin box already allows for its longest value and the arrows, so
            // it is compared with the actual width directly.
            check(QString::number(spin->maximum()), spin->sizeHint().width(), spin->width(), "wide");
        } else if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
            // Spin boxes and drop-downs hold line edits of their own, which are covered by their
            // owners' checks above.
            if (qobject_cast<QSpinBox*>(edit->parentWidget()) || qobject_cast<QComboBox*>(edit->parentWidget())) continue;
            QStyleOptionFrame option;
            option.initFrom(edit);
            // The style subtracts the frame's width from the contents, and initFrom() does not
            // fill it in for a line edit, so it is set here.
            option.lineWidth = style->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, edit);
            const QRect room = style->subElementRect(QStyle::SE_LineEditContents, &option, edit);
            // The line edit keeps two pixels of air on either side of its text.
            const QString text = edit->text().isEmpty() ? edit->placeholderText() : edit->text();
            check(text, metrics.horizontalAdvance(text) + 4, room.width(), "wide");
            check(text, metrics.height(), room.height(), "high");
        }
    }
    return clipped;
}

// Shows the window first, since its layout is settled only then, and closes it again so that it
// can be shown and measured a second time.
void ExpectTextsFit(QWidget& window)
{
    window.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    // Under the doubled scale every check would also pass at normal size, so the ratio is
    // confirmed before the result is relied on.
    if (qEnvironmentVariable("QT_SCALE_FACTOR") == "2") {
        EXPECT_EQ(window.devicePixelRatio(), 2.0) << "the scale did not take";
    }
    const QStringList clipped = ClippedTexts(window);
    EXPECT_TRUE(clipped.isEmpty()) << window.metaObject()->className() << ": " << clipped.join("; ").toStdString();
    window.close();
}

// Run once as it stands and once more under QT_SCALE_FACTOR=2 (a CTest entry of its own).
TEST(ConverterDlg, EveryTextFitsItsControlInBothLanguages)
{
    TempDir dir;
    WriteBmp(dir.File("one.bmp"), 2, 2);
    for (const bool english : {false, true}) {
        SCOPED_TRACE(english ? "English" : "Chinese");
        std::optional<Translations> translations;
        // Without this object the texts are the Chinese originals; with it the windows built below
        // are in English.
        if (english) translations.emplace(QLocale(QLocale::English, QLocale::UnitedStates));
        {
            Converter converter;
            converter.dialog.AddPaths({Q(dir.File("one.bmp"))});
            converter.Choose("JPG ");
            EXPECT_TRUE(ClippedTexts(converter.dialog).isEmpty())
                << ClippedTexts(converter.dialog).join("; ").toStdString();
        }
        CAboutDlg about;
        ExpectTextsFit(about);

        // The progress dialog with the longest texts it shows: thousands of files, several
        // running, a long name, a time left in minutes.
        std::vector<std::string> entries(12345, dir.File("one.bmp"));
        entries[0] = dir.File("a photograph with a very long name indeed, taken on holiday by the sea.bmp");
        CBatchProgressDlg progress(entries);
        // Starts five files, the long-named one first. It is still running when another ends, so
        // its name is the one to fit in the line for the current file.
        for (int i = 0; i < 5; ++i) progress.Model().Started(entries[i], 0);
        // One finished file gives the model a speed to estimate from; before that no time left can
        // be shown.
        progress.Model().Ended(entries[1], 100);
        progress.Refresh();
        ExpectTextsFit(progress);
        // Rejecting is what Cancel leads to, and the dialog is measured again in that state.
        progress.reject();
        ExpectTextsFit(progress);

        BatchRunResult run;
        run.outcomes.push_back(EntryOutcome{dir.File("a.bmp"), "", EntryResult::Skipped, "not a picture"});
        run.outcomes.push_back(EntryOutcome{dir.File("b.bmp"), dir.File("b.bmp_Kolvex.PNG"), EntryResult::Converted, ""});
        run.notTried = 1234;
        // Slightly over 62 minutes, which makes the time in the heading long, as minutes are not
        // turned into hours.
        run.seconds = 3725.5;
        CBatchSummaryDlg summary(run, QString());
        ExpectTextsFit(summary);
    }
}

}  // namespace

// Everything set here must come before the object that reads it: the platform before QApplication,
// the configuration folder before the first QSettings, and the application's names before the
// first test.
int main(int argc, char** argv)
{
    // Never on the user's display, and never with the user's settings.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // An array and not a pointer to a literal, because mkdtemp() writes the generated name over
    // the six X characters.
    char configHome[] = "/tmp/kolvex-gui-test-XXXXXX";
    if (!mkdtemp(configHome)) return 1;
    // Child processes started by the tests inherit this, so the real program and the command-line
    // one keep to the temporary folder too.
    qputenv("XDG_CONFIG_HOME", configHome);
    // Takes GoogleTest's own options out of argv before QApplication looks at it. One application
    // object then serves all tests, as Qt allows only one at a time.
    testing::InitGoogleTest(&argc, argv);
    QApplication application(argc, argv);
    // QSettings objects made without arguments find their file by these two names, so the helper
    // that clears the options and the dialog work on the same one.
    QCoreApplication::setOrganizationName(kApplicationName);
    QCoreApplication::setApplicationName(kApplicationName);
    const int result = RUN_ALL_TESTS();
    // Passing an error code keeps remove_all() from reporting a failure by throwing, so a folder
    // that cannot be removed does not change the result of the tests.
    std::error_code ignored;
    fs::remove_all(configHome, ignored);
    return result;
}

#include "ConverterDlg_test.moc"
