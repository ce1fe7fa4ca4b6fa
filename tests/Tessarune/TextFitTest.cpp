// Nothing that matters is cut: sentences stand whole in the status column at the window's smallest
// and a large size, popups stay on the screen, the calibration's progress stays in view, table
// cells and titles fit, and a number range is never split over two lines.
#include <QApplication>
#include <QHeaderView>
#include <QMessageBox>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTableWidget>
#include <QTest>
#include <QTextLayout>
#include <QToolButton>

#include "Tessarune/AppNotifications.hpp"
#include "Tessarune/AutoSettingsPopover.hpp"
#include "Tessarune/CameraControlPanel.hpp"
#include "Tessarune/ControlBar.hpp"
#include "Tessarune/ExportSheet.hpp"
#include "Tessarune/MainWindow.hpp"
#include "Tessarune/SettingsView.hpp"
#include "tests/Tessarune/MainWindowFixture.hpp"
#include "tests/support/CameraSnapshots.hpp"

using namespace tessarune;

namespace {

class TextFitTest : public MainWindowFixture {
protected:
    TextFitTest() : MainWindowFixture(QSize(1100, 720), Shown::exposed) {}

    // The lines a word-wrapped label shows its text in, at its present width.
    static QStringList shownLines(const QLabel* label) {
        QTextLayout layout(label->text(), label->font());
        QTextOption option;
        option.setWrapMode(QTextOption::WordWrap);
        layout.setTextOption(option);
        QStringList lines;
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(label->contentsRect().width());
            lines << label->text().mid(line.textStart(), line.textLength());
        }
        layout.endLayout();
        return lines;
    }
};

}  // namespace

TEST_F(TextFitTest, TheStopOrErrorSentenceStandsWholeUnderTheStateTitle) {
    struct Row {
        const char* situation;
        AppState state;
        std::string sentence;
    };
    const Row rows[] = {
        {"stopped by the user", AppState::stopped(StopReason::user()), "Guiding stopped by user."},
        {"camera disconnected", AppState::error(AppError::cameraDisconnected("USB device removed")),
         message(AppError::cameraDisconnected("USB device removed"))},
    };
    for (const QSize size : {QSize(1100, 720), QSize(1600, 975)}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::to_string(size.width()) + " × " + std::to_string(size.height()) + ", " + row.situation);
            window->resize(size);
            SessionSnapshot s = cameraSnapshot(Duration::milliseconds(5));
            s.state = row.state;
            publish(s);
            settle();
            QWidget* panel = child("statusPanel");
            QLabel* sentence = labelShowing(panel, QString::fromStdString(row.sentence));
            ASSERT_NE(sentence, nullptr);
            EXPECT_GE(sentence->height(), sentence->heightForWidth(sentence->width()));
            EXPECT_EQ(cutOff(panel), std::vector<std::string>{});
        }
    }
}

TEST_F(TextFitTest, TheAutoSettingsPopoverOpensInsideTheScreen) {
    // The window fills the screen, as when maximised: the button sits near its right edge.
    const QRect screen = window->screen()->availableGeometry();
    window->setGeometry(screen);
    publish(cameraSnapshot(Duration::milliseconds(5)));
    settle();
    auto* button = child<QToolButton>("autoSettingsButton");
    child<QScrollArea>("statusScroll")->ensureWidgetVisible(button);
    settle();
    button->click();
    settle();
    AutoSettingsPopover* popover = window->findChild<CameraControlPanel*>()->autoSettingsPopover();
    ASSERT_NE(popover, nullptr);
    ASSERT_TRUE(popover->isVisible());
    EXPECT_TRUE(screen.contains(popover->frameGeometry()))
        << popover->frameGeometry().x() << "," << popover->frameGeometry().y() << " "
        << popover->frameGeometry().width() << "×" << popover->frameGeometry().height();
    // It still belongs to its button: it touches the button's column.
    const QRect at(button->mapToGlobal(QPoint(0, 0)), button->size());
    EXPECT_LE(popover->frameGeometry().left(), at.right());
    popover->close();
}

TEST_F(TextFitTest, TheCalibrationProgressStaysInViewWhileCalibrating) {
    for (const QSize size : {QSize(1100, 720), QSize(1600, 975)}) {
        SCOPED_TRACE(size.width());
        window->resize(size);
        SessionSnapshot s = cameraSnapshot(Duration::milliseconds(5));
        s.state = AppState::detecting();
        publish(s);
        auto* scroll = child<QScrollArea>("statusScroll");
        scroll->verticalScrollBar()->setValue(0);  // the user reads the top of the column
        settle();
        s.state = AppState::calibrating();
        for (int step = 0; step < 3; ++step) {
            SCOPED_TRACE(step);
            s.calibration.progress = CalibrationProgress{"Pulsing", GuideDirection::north, step, 1.5 * step};
            publish(s);
            settle();
            const QString line = QStringLiteral("Pulsing \u2014 line N, step %1").arg(step + 1);
            QLabel* progress = labelShowing(child("statusPanel"), line);
            ASSERT_NE(progress, nullptr);
            const QRect shown(progress->mapTo(scroll->viewport(), QPoint(0, 0)), progress->size());
            EXPECT_TRUE(scroll->viewport()->rect().contains(shown))
                << shown.top() << "…" << shown.bottom() << " in 0…" << scroll->viewport()->height();
        }
    }
}

TEST_F(TextFitTest, EveryExportTableCellFitsItsColumn) {
    AppNotifications::post(AppNotifications::showExport);
    settle();
    ExportSheet* sheet = window->exportSheet();
    ASSERT_NE(sheet, nullptr);
    auto* table = sheet->findChild<QTableWidget*>("sessionTable");
    ASSERT_GE(table->rowCount(), 1);  // the running session: "abruptly / running"
    // The item views keep a margin on both sides of a cell's text.
    const int margins = 2 * (table->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, table) + 1);
    const QFontMetrics metrics(table->font());
    for (int column = 0; column < table->columnCount(); ++column) {
        for (int row = 0; row < table->rowCount(); ++row) {
            const QString text = table->item(row, column)->text();
            EXPECT_GE(table->columnWidth(column), metrics.horizontalAdvance(text) + margins) << text.toStdString();
        }
    }
    // The columns lie inside the table's visible width.
    const int total = table->horizontalHeader()->length();
    EXPECT_LE(total, table->viewport()->width());
}

TEST_F(TextFitTest, AConfirmationIsWideEnoughForItsWholeTitle) {
    publish(AppState::guiding());
    window->controlBar()->requestTarget(TargetChoice::imageCenter());
    settle();
    QMessageBox* box = window->controlBar()->targetConfirmation();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowTitle(), "Changing the target stops guiding.");
    // A window manager centres the title between its icon and buttons, about 90 pixels each side,
    // in a bold face of the application's font.
    QFont titleFont = QApplication::font();
    titleFont.setBold(true);
    EXPECT_GE(box->width(), QFontMetrics(titleFont).horizontalAdvance(box->windowTitle()) + 2 * 90);
    box->reject();
}

TEST_F(TextFitTest, TheMoonSizeHintKeepsItsRangeOnOneLine) {
    SettingsView settings(model.get());
    SessionSnapshot s = cameraSnapshot(Duration::milliseconds(5));  // 4.0 µm pixels
    publish(s);
    settings.show();
    settle();
    QLabel* hint = settings.footer("Guide Scope");
    ASSERT_TRUE(hint->wordWrap());
    // What the user reads: the joiners that hold the range together show nothing.
    auto visible = [](QString text) { return text.remove(QChar(0x2060)).replace(QChar(0x00A0), QChar(' ')); };
    EXPECT_EQ(visible(hint->text()).toStdString(),
              "Focal length 150 mm. With the connected camera (4.0 µm pixels) the Moon's radius should be 141–205 px.");
    const QStringList lines = shownLines(hint);
    ASSERT_GE(lines.size(), 2);  // the sentence is longer than the window is wide
    bool whole = false;
    for (const QString& line : lines) whole = whole || visible(line).contains(QStringLiteral("141–205 px."));
    EXPECT_TRUE(whole) << visible(lines.join(QStringLiteral(" / "))).toStdString();
}

TEST_F(TextFitTest, AStopOrErrorSentenceComesIntoViewWhenItAppears) {
    auto* scroll = child<QScrollArea>("statusScroll");
    for (const AppState& state : {AppState::stopped(StopReason::user()),
                                  AppState::error(AppError::cameraDisconnected("USB device removed"))}) {
        SCOPED_TRACE(std::string(title(state)));
        SessionSnapshot s = cameraSnapshot(Duration::milliseconds(5));
        s.state = AppState::guiding();
        publish(s);
        scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());  // reading the bottom
        settle();
        s.state = state;
        publish(s);
        settle();
        const std::string text = state.is<AppState::Stopped>() ? "Guiding stopped by user."
                                                                : message(AppError::cameraDisconnected("USB device removed"));
        QLabel* sentence = labelShowing(child("statusPanel"), QString::fromStdString(text));
        ASSERT_NE(sentence, nullptr);
        const QRect shown(sentence->mapTo(scroll->viewport(), QPoint(0, 0)), sentence->size());
        EXPECT_TRUE(scroll->viewport()->rect().contains(shown));
    }
}
