// The converter window on the offscreen platform: controls, list and drop-down behaviour, the
// keys, the format request, real conversions, the window menu and the about box.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QFileDialog>
#include <QFontInfo>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressDialog>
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
#include <QTextBrowser>
#include <QTimer>

#include "app/AboutDlg.h"
#include "app/BatchProgress.h"
#include "batch/ConvertBatch.h"
#include "app/ConverterApp.h"
#include "app/ConverterDlg.h"
#include "app/DialogUnits.h"
#include "app/FailureSummaryDlg.h"
#include "app/Translations.h"
#include "app/WebView.h"
#include "batch/FormatNames.h"
#include "image/ImageFormat.h"
#include "image/KvImage.h"
#include "support/TestSupport.h"

// Readable failure messages for Qt values.
void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}
void PrintTo(const QStringList& texts, std::ostream* out)
{
    *out << '[' << texts.join(", ").toStdString() << ']';
}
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

    explicit ModalWatcher(Handler handler) : handler(std::move(handler))
    {
        QObject::connect(&timer, &QTimer::timeout, [this] { Poll(); });
        timer.start(10);
    }

    int Seen() const { return seen; }

private:
    void Poll()
    {
        QWidget* widget = QApplication::activePopupWidget();
        if (!widget) widget = QApplication::activeModalWidget();
        if (!widget || !widget->isVisible()) return;
        if (widget == current) {
            if (++pollsOnCurrent > 300) {
                ADD_FAILURE() << "left open: " << widget->metaObject()->className();
                widget->close();
            }
            return;
        }
        current = widget;
        pollsOnCurrent = 0;
        ++seen;
        handler(widget);
    }

    Handler handler;
    QTimer timer;
    QPointer<QWidget> current;
    int pollsOnCurrent = 0;
    int seen = 0;
};

template <class Widget>
Widget* Child(const QWidget& parent, const char* name)
{
    auto* child = parent.findChild<Widget*>(name);
    EXPECT_NE(child, nullptr) << name;
    return child;
}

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
    uint32_t state = seed * 2654435761u + 1;
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* row = image.RowPointer(y);
        for (uint32_t x = 0; x < width * 3; ++x) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            row[x] = static_cast<uint8_t>(state);
        }
    }
    ASSERT_TRUE(image.Save(path.c_str(), FORMAT_BMP)) << image.LastError();
}

size_t FilesIn(const std::string& folder)
{
    return static_cast<size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

QString Q(const std::string& text)
{
    return QString::fromStdString(text);
}

// A shown converter dialog with its controls at hand.
struct Converter {
    Converter()
    {
        dialog.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&dialog));
        list = Child<QListWidget>(dialog, "fileList");
        combo = Child<QComboBox>(dialog, "formatCombo");
        convert = Child<QPushButton>(dialog, "convertButton");
        addFiles = Child<QPushButton>(dialog, "addFilesButton");
    }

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

TEST(ConverterDlg, WindowControlsInTemplateAndTabOrder)
{
    Converter converter;
    CConverterDlg& dialog = converter.dialog;
    const DialogUnits units(DialogUnitsFont());
    EXPECT_GT(units.BaseWidth(), 3);
    EXPECT_GT(units.BaseHeight(), 8);

    EXPECT_EQ(dialog.windowTitle(), "Kolvex");
    EXPECT_EQ(dialog.size(), units.Size(426, 200));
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
    const Control tabOrder[] = {
        {"convertButton", "转换", units.Rect(354, 91, 62, 22)},
        {"fileList", "", units.Rect(7, 7, 336, 125)},
        {"addFilesButton", "获取多个文件", units.Rect(354, 7, 62, 22)},
        {"formatCombo", "", QRect(units.X(354), units.Y(62), units.X(62), converter.combo->height())},
        {"webView", "", units.Rect(7, 139, 412, 53)},
    };
    QWidget* widget = converter.convert;
    for (const Control& control : tabOrder) {
        SCOPED_TRACE(control.name);
        ASSERT_NE(widget, nullptr);
        EXPECT_EQ(widget->objectName(), control.name);
        EXPECT_EQ(widget->geometry(), control.rect);
        if (auto* button = qobject_cast<QPushButton*>(widget)) {
            EXPECT_EQ(button->text(), control.text);
        }
        do {
            widget = widget->nextInFocusChain();
        } while (widget != &dialog && !(widget->focusPolicy() & Qt::TabFocus));
    }
    EXPECT_EQ(QApplication::focusWidget(), converter.convert) << "the first tab stop has the focus";
    EXPECT_TRUE(converter.convert->isDefault());

    auto* label = Child<QLabel>(dialog, "formatLabel");
    EXPECT_EQ(label->text(), "转换格式");
    EXPECT_EQ(label->geometry(), units.Rect(355, 46, 43, 10));
    EXPECT_TRUE(converter.combo->view()->fontMetrics().inFont(QChar(0x8f6c))) << "no CJK face for the dialog font";
}

TEST(ConverterDlg, DialogUnitsRoundLikeTheTemplateConversion)
{
    struct Case {
        int base;
        int units;
        int x;  // units * base / 4, rounded
        int y;  // units * base / 8, rounded
    };
    const Case cases[] = {{6, 426, 639, 320}, {7, 1, 2, 1}, {7, 3, 5, 3}, {12, 200, 600, 300}, {13, 5, 16, 8}, {13, 3, 10, 5}};
    for (const Case& c : cases) {
        const DialogUnits units(c.base, c.base);
        EXPECT_EQ(units.X(c.units), c.x) << c.base << " " << c.units;
        EXPECT_EQ(units.Y(c.units), c.y) << c.base << " " << c.units;
    }
}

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
    EXPECT_EQ(converter.combo->currentIndex(), -1);
    EXPECT_EQ(converter.combo->currentText(), "");
    EXPECT_FALSE(converter.combo->isEditable()) << "choose only, no typing";
}

TEST(ConverterDlg, FileDialogAddsEverySelectedFileSortedAndAgain)
{
    TempDir dir;
    // Forty long names: far beyond what a 260-character selection buffer could hold.
    QStringList names;
    for (int i = 39; i >= 0; --i) {
        const std::string name = "a picture with a rather long file name, number " + std::to_string(100 + i) + ".bmp";
        WriteBmp(dir.File(name), 2, 2);
        names << Q(name);
    }
    WriteBmp(dir.File("Zebra.bmp"), 2, 2);
    WriteBmp(dir.File("b"), 2, 2);
    WriteBmp(dir.File("C.bmp"), 2, 2);

    Converter converter;
    auto choose = [&](const QStringList& chosen) {
        QString filter;
        ModalWatcher watcher([&](QWidget* widget) {
            auto* files = qobject_cast<QFileDialog*>(widget);
            ASSERT_NE(files, nullptr) << widget->metaObject()->className();
            EXPECT_EQ(files->fileMode(), QFileDialog::ExistingFiles);
            filter = files->nameFilters().join('|');
            files->setDirectory(Q(dir.Path()));
            QStringList quoted;
            for (const QString& name : chosen) quoted << '"' + name + '"';
            auto* name = files->findChild<QLineEdit*>("fileNameEdit");
            ASSERT_NE(name, nullptr);
            name->setText(quoted.join(' '));
            static_cast<QDialog*>(files)->accept();  // QFileDialog's own checks the names
        });
        QTest::mouseClick(converter.addFiles, Qt::LeftButton);
        EXPECT_EQ(watcher.Seen(), 1);
        EXPECT_EQ(filter, "Files All Files (*.*) (*)");
    };

    choose(names);
    ASSERT_EQ(converter.list->count(), 40);
    QStringList sorted = names;
    std::sort(sorted.begin(), sorted.end());
    QStringList expected;
    for (const QString& name : sorted) expected << Q(dir.File(name.toStdString()));
    EXPECT_EQ(converter.dialog.Entries(), expected);

    // Letters sort regardless of case; a second selection of listed files lists them twice.
    choose({"Zebra.bmp", "b", "C.bmp"});
    choose({"b", "C.bmp"});
    const QStringList entries = converter.dialog.Entries();
    ASSERT_EQ(entries.size(), 45);
    EXPECT_EQ(entries.mid(40), QStringList({Q(dir.File("b")), Q(dir.File("b")), Q(dir.File("C.bmp")),
                                            Q(dir.File("C.bmp")), Q(dir.File("Zebra.bmp"))}));

    // A cancelled file dialog adds nothing.
    ModalWatcher cancel([](QWidget* widget) { QTest::keyClick(widget, Qt::Key_Escape); });
    QTest::mouseClick(converter.addFiles, Qt::LeftButton);
    EXPECT_EQ(cancel.Seen(), 1);
    EXPECT_EQ(converter.list->count(), 45);
    EXPECT_TRUE(converter.dialog.isVisible());
}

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
        message->button(QMessageBox::Ok)->click();
    });
    QTest::mouseClick(converter.convert, Qt::LeftButton);
    EXPECT_EQ(watcher.Seen(), 1);
    EXPECT_EQ(text, "请选择目标文件类型");
    EXPECT_EQ(caption, "Kolvex");
    EXPECT_EQ(buttons.size(), 1);
    EXPECT_EQ(FilesIn(dir.Path()), 1u);
    EXPECT_TRUE(converter.dialog.isVisible());
}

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
        TempDir dir;
        WriteBmp(dir.File("one.bmp"), 5, 4);
        Converter converter;
        converter.dialog.AddPaths({Q(dir.File("one.bmp"))});
        converter.Choose("PNG ");
        QWidget* focus = Child<QWidget>(converter.dialog, c.focus);
        focus->setFocus();
        ModalWatcher unexpected([](QWidget* widget) {
            ADD_FAILURE() << "opened " << widget->metaObject()->className();
            widget->close();
        });
        QTest::keyClick(focus, c.key);
        EXPECT_EQ(unexpected.Seen(), 0);
        KvImage written(FORMAT_UNKNOWN);
        EXPECT_TRUE(written.Load(dir.File("one.bmp_Kolvex.PNG").c_str(), FORMAT_PNG)) << written.LastError();
        EXPECT_EQ(written.Width(), 5u);
        EXPECT_TRUE(converter.dialog.isVisible()) << "the dialog stays open after a conversion";
    }
}

TEST(ConverterDlg, ConvertingAListOfRealFilesWritesEachBesideItself)
{
    TempDir dir;
    WriteBmp(dir.File("first.bmp"), 7, 3);
    WriteBmp(dir.File("noextension"), 2, 9);
    WriteBmp(dir.File("second.BMP"), 1, 1);
    ASSERT_TRUE(kvtest::WriteFile(dir.File("notes.txt"), {'h', 'e', 'l', 'l', 'o'}));
    Converter converter;
    converter.dialog.AddPaths({Q(dir.File("second.BMP")), Q(dir.File("notes.txt")), Q(dir.File("first.bmp")),
                               Q(dir.File("noextension")), Q(dir.File("first.bmp"))});

    struct Expected {
        const char* item;
        uint32_t format;
    };
    for (const Expected& target : {Expected{"TGA ", FORMAT_TGA}, Expected{"GIF ", FORMAT_GIF}}) {
        converter.Choose(target.item);
        // The one file that cannot be read is listed with its reason, as selectable text.
        QString heading, failures;
        bool selectable = false;
        ModalWatcher summary([&](QWidget* widget) {
            auto* dialog = qobject_cast<CFailureSummaryDlg*>(widget);
            ASSERT_NE(dialog, nullptr) << widget->metaObject()->className();
            heading = Child<QLabel>(*dialog, "failureHeading")->text();
            auto* list = Child<QPlainTextEdit>(*dialog, "failureList");
            failures = list->toPlainText();
            selectable = list->isReadOnly() && (list->textInteractionFlags() & Qt::TextSelectableByMouse);
            dialog->accept();
        });
        QTest::mouseClick(converter.convert, Qt::LeftButton);
        EXPECT_EQ(summary.Seen(), 1);
        EXPECT_EQ(heading, "1 个文件没有完整转换：");
        EXPECT_TRUE(failures.startsWith(Q(dir.File("notes.txt")) + ": ")) << failures.toStdString();
        EXPECT_EQ(failures.count('\n'), 0) << failures.toStdString();
        EXPECT_GT(failures.size(), Q(dir.File("notes.txt")).size() + 2) << "a reason follows the name";
        EXPECT_TRUE(selectable);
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
    EXPECT_EQ(FilesIn(dir.Path()), 4u + 3u + 3u);
}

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

TEST(ConverterDlg, ApplicationEndsWhenTheDialogCloses)
{
    QString title;
    ModalWatcher watcher([&](QWidget* widget) {
        title = widget->windowTitle();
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
// closes the about box with closeKey. Returns how many modal windows and menus opened.
int OpenAboutBox(Converter& converter, const std::function<void()>& open, Qt::Key closeKey)
{
    QStringList menuTexts;
    QString aboutTitle, aboutText;
    QSize aboutSize, expectedSize;
    bool iconShown = false;
    ModalWatcher watcher([&](QWidget* widget) {
        if (auto* menu = qobject_cast<QMenu*>(widget)) {
            for (QAction* action : menu->actions()) menuTexts << (action->isSeparator() ? "-" : action->text());
            QTest::keyClick(menu, Qt::Key_A);
        } else if (auto* about = qobject_cast<CAboutDlg*>(widget)) {
            aboutTitle = about->windowTitle();
            for (QLabel* label : about->findChildren<QLabel*>()) {
                if (!label->pixmap().isNull()) iconShown = true;
                if (!label->text().isEmpty()) aboutText += label->text() + "|";
            }
            aboutSize = about->size();
            expectedSize = DialogUnits(DialogUnitsFont()).Size(235, 55);
            QPushButton* ok = about->findChild<QPushButton*>();
            EXPECT_EQ(ok ? ok->text() : QString(), "确定");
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
    EXPECT_EQ(menuTexts.size(), 3);
    EXPECT_EQ(menuTexts.mid(1), QStringList({"-", "关于 Kolvex(&A)..."})) << menuTexts.join(", ").toStdString();
    EXPECT_EQ(aboutTitle, "关于 Kolvex");
    EXPECT_TRUE(aboutText.startsWith("Kolvex 1.0 版|")) << aboutText.toStdString();
    EXPECT_EQ(aboutText.count('|'), 2);
    EXPECT_TRUE(iconShown);
    EXPECT_EQ(aboutSize, expectedSize);
    EXPECT_TRUE(converter.dialog.isVisible());
    return watcher.Seen();
}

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
    // A right click on the list, which has no menu of its own.
    EXPECT_EQ(OpenAboutBox(converter, [&] {
        QWidget* target = converter.list->viewport();
        const QPoint position(10, 10);
        QContextMenuEvent click(QContextMenuEvent::Mouse, position, target->mapToGlobal(position));
        QApplication::sendEvent(target, &click);
    }, Qt::Key_Escape), 2);
    EXPECT_EQ(converter.list->count(), 0);
}

TEST(ConverterDlg, WindowMenuCloseEndsTheDialog)
{
    Converter converter;
    ModalWatcher watcher([](QWidget* widget) { QTest::keyClick(widget, Qt::Key_C); });
    QTest::keyClick(converter.convert, Qt::Key_F10, Qt::ShiftModifier);
    EXPECT_EQ(watcher.Seen(), 1);
    EXPECT_FALSE(converter.dialog.isVisible());
}

TEST(ConverterDlg, StartPageComesOnlyFromTheHostSetting)
{
    TempDir dir;
    struct Case {
        const char* host;  // nullptr: not set
        const char* url;   // empty: no start page
    };
    const Case cases[] = {
        {nullptr, ""},
        {"", ""},
        {"  ", ""},
        {"www.example.org", "https://www.example.org/showlinks/Tessaview.html"},
        {"Example.ORG:8443", "https://example.org:8443/showlinks/Tessaview.html"},
        {"www.example.org/other", ""},
        {"user@www.example.org", ""},
        {"http://www.example.org", ""},
        {"www.example.org?x=1", ""},
        {"bad host", ""},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host ? c.host : "(unset)");
        QSettings settings(Q(dir.File("settings" + std::to_string(index++) + ".ini")), QSettings::IniFormat);
        if (c.host) settings.setValue(kWebHostKey, c.host);
        EXPECT_EQ(StartPage(settings).toString(), c.url);
    }
}

TEST(ConverterDlg, WithoutTheBrowserEngineTheWindowShowsTheLocalPage)
{
    // Offscreen, as in CI: the browser engine is not started and a text view stands in.
    EXPECT_FALSE(WebEngineUsable());
    Converter converter;
    auto* view = qobject_cast<QTextBrowser*>(Child<QWidget>(converter.dialog, "webView"));
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(view->toPlainText().contains("Kolvex"));
    EXPECT_TRUE(LocalPage().contains("<html"));
}

TEST(ConverterDlg, ProgramStartsHeadlessAndNamesArgumentsItCannotList)
{
    // As in CI: offscreen, perhaps as root, no network. The window must come up and stay up.
    TempDir dir;
    WriteBmp(dir.File("given.bmp"), 2, 2);
    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    program.setProcessEnvironment(environment);
    program.start(KOLVEX_APP_PATH, {Q(dir.File("given.bmp")), Q(dir.File("missing.png")), Q(dir.Path())});
    ASSERT_TRUE(program.waitForStarted(10000));
    EXPECT_FALSE(program.waitForFinished(2000)) << "exited with " << program.exitCode() << ": "
                                                 << program.readAllStandardError().toStdString();
    program.kill();
    program.waitForFinished(10000);
    const QString errors = QString::fromLocal8Bit(program.readAllStandardError());
    EXPECT_TRUE(errors.contains("not a file, not listed: " + Q(dir.File("missing.png")))) << errors.toStdString();
    EXPECT_TRUE(errors.contains("not a file, not listed: " + Q(dir.Path()))) << errors.toStdString();
    EXPECT_FALSE(errors.contains("given.bmp")) << errors.toStdString();
}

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

TEST(ConverterDlg, ProgressShowsForALongBatchAndCancelStopsAfterTheFileInProgress)
{
    TempDir dir;
    constexpr int kFiles = 24;
    QStringList paths;
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "noise" + std::to_string(10 + i) + ".bmp";
        WriteNoiseBmp(dir.File(name), 900, 700, static_cast<uint32_t>(i));
        paths << Q(dir.File(name));
    }
    Converter converter;
    converter.dialog.AddPaths(paths);
    converter.Choose("PNG ");

    // Input to the window is refused while the batch runs, before the progress shows too.
    int comboIndexDuringBatch = -2;
    QTimer::singleShot(100, [&] {
        QTest::keyClick(converter.combo, Qt::Key_Down);
        comboIndexDuringBatch = converter.combo->currentIndex();
    });
    QString label, cancelText;
    ModalWatcher watcher([&](QWidget* widget) {
        auto* progress = qobject_cast<QProgressDialog*>(widget);
        ASSERT_NE(progress, nullptr) << widget->metaObject()->className();
        label = progress->labelText();
        cancelText = progress->findChild<QPushButton*>()->text();
        progress->findChild<QPushButton*>()->click();
    });
    QTest::mouseClick(converter.convert, Qt::LeftButton);

    EXPECT_EQ(watcher.Seen(), 1);
    EXPECT_EQ(cancelText, "取消");
    const QRegularExpression progressText("^正在转换第 (\\d+) 个文件，共 24 个：\nnoise\\d+\\.bmp$");
    EXPECT_TRUE(progressText.match(label).hasMatch()) << label.toStdString();
    EXPECT_EQ(comboIndexDuringBatch, converter.combo->currentIndex());

    // The files before the cancel are converted whole, the rest untouched.
    const QStringList entries = converter.dialog.Entries();
    int converted = 0;
    while (converted < kFiles && fs::exists(entries[converted].toStdString() + "_Kolvex.PNG")) {
        KvImage written(FORMAT_UNKNOWN);
        const std::string output = entries[converted].toStdString() + "_Kolvex.PNG";
        EXPECT_TRUE(written.Load(output.c_str(), FORMAT_PNG)) << output << ": " << written.LastError();
        EXPECT_EQ(written.Width(), 900u);
        ++converted;
    }
    EXPECT_LT(converted, kFiles) << "Cancel did not stop the batch";
    EXPECT_EQ(FilesIn(dir.Path()), static_cast<size_t>(kFiles + converted)) << "files after the cancel were touched";
    EXPECT_TRUE(converter.dialog.isVisible());
}

TEST(ConverterDlg, AShortBatchShowsNoProgressAndNoSummary)
{
    TempDir dir;
    WriteBmp(dir.File("small.bmp"), 4, 4);
    Converter converter;
    converter.dialog.AddPaths({Q(dir.File("small.bmp"))});
    converter.Choose("BMP ");
    ModalWatcher unexpected([](QWidget* widget) {
        ADD_FAILURE() << "opened " << widget->metaObject()->className();
        widget->close();
    });
    QTest::mouseClick(converter.convert, Qt::LeftButton);
    // The progress dialog's timer would fire here if the batch had left it behind.
    QTest::qWait(kProgressDelayMs + 200);
    EXPECT_EQ(unexpected.Seen(), 0);
    EXPECT_TRUE(fs::exists(dir.File("small.bmp_Kolvex.BMP")));
}

TEST(ConverterDlg, DroppedFilesAreAddedLikeChosenOnesFoldersAreNot)
{
    TempDir dir;
    WriteBmp(dir.File("dropped b.bmp"), 2, 2);
    WriteBmp(dir.File("dropped a.bmp"), 2, 2);
    fs::create_directory(dir.File("folder"));
    Converter converter;
    QWidget* target = converter.list->viewport();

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
        return accepted && dropped.isAccepted() && dropped.dropAction() == Qt::CopyAction;
    };
    EXPECT_TRUE(drop({Q(dir.File("dropped b.bmp")), Q(dir.File("folder")), Q(dir.File("gone.png")),
                      Q(dir.File("dropped a.bmp"))}));
    EXPECT_FALSE(drop({Q(dir.File("folder"))}));
    EXPECT_TRUE(drop({Q(dir.File("dropped a.bmp"))}));
    EXPECT_EQ(converter.dialog.Entries(),
              QStringList({Q(dir.File("dropped a.bmp")), Q(dir.File("dropped a.bmp")), Q(dir.File("dropped b.bmp"))}));
}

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
            ok = message->button(QMessageBox::Ok)->text();
            message->button(QMessageBox::Ok)->click();
        });
        QTest::mouseClick(converter.convert, Qt::LeftButton);
        EXPECT_EQ(request, c.request);
        EXPECT_EQ(ok, c.ok) << "Qt's own buttons speak the window's language";
    }
}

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
    const QString mingFace = QFontInfo(DialogUnitsFont()).family();
    EXPECT_NE(latinFace, mingFace);
    EXPECT_TRUE(QFontMetrics(DialogUnitsFont()).inFont(QChar(0x8f6c))) << mingFace.toStdString();
}

}  // namespace

int main(int argc, char** argv)
{
    // Never on the user's display, and never with the user's settings.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    char configHome[] = "/tmp/kolvex-gui-test-XXXXXX";
    if (!mkdtemp(configHome)) return 1;
    qputenv("XDG_CONFIG_HOME", configHome);
    testing::InitGoogleTest(&argc, argv);
    QApplication application(argc, argv);
    QCoreApplication::setOrganizationName(kApplicationName);
    QCoreApplication::setApplicationName(kApplicationName);
    const int result = RUN_ALL_TESTS();
    std::error_code ignored;
    fs::remove_all(configHome, ignored);
    return result;
}
