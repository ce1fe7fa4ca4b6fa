// STOP reaches the session whatever else the window shows: no sheet, alert or chooser of the main
// window blocks a click on it. (A click made while a sheet was still opening is read once it is
// open: the same case.)
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QWindow>

#include "Tessarune/AppNotifications.hpp"
#include "Tessarune/ControlBar.hpp"
#include "Tessarune/ExportSheet.hpp"
#include "Tessarune/MainWindow.hpp"
#include "Tessarune/PreviewView.hpp"
#include "tests/Tessarune/MainWindowFixture.hpp"

using namespace tessarune;

namespace {

class StopAlwaysLiveTest : public MainWindowFixture {
protected:
    QWidget* stopButton() const { return child("stopButton"); }
    QPoint stopCentre() const { return stopButton()->mapTo(window.get(), stopButton()->rect().center()); }

    // A click as the window system delivers it: through the window, where a modal window blocks it.
    void clickStop() {
        QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {}, stopCentre());
        settle();
    }
    int stopsSent() const {
        int count = 0;
        for (const auto& sent : backend->sent) count += sent.intent == UserIntent::stopGuiding() ? 1 : 0;
        return count;
    }
};

}  // namespace

TEST_F(StopAlwaysLiveTest, AClickOnStopStopsWhileASheetOrDialogIsOpen) {
    struct Row {
        const char* situation;
        std::function<void()> open;
    };
    const Row rows[] = {
        {"nothing else", [] {}},
        {"the export sheet",
         [] { AppNotifications::post(AppNotifications::showExport); }},
        {"the safety help",
         [] { AppNotifications::post(AppNotifications::showSafetyHelp); }},
        {"the target confirmation of the control bar",
         [this] { window->controlBar()->requestTarget(TargetChoice::imageCenter()); }},
    };
    publish(AppState::guiding());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.situation);
        row.open();
        settle();
        backend->sent.clear();
        clickStop();
        EXPECT_EQ(stopsSent(), 1);
        // The sheet stays; the user closes it when done.
        if (ExportSheet* sheet = window->exportSheet()) sheet->reject();
        if (SafetyHelpView* help = window->safetyHelp()) help->reject();
        if (QMessageBox* box = window->controlBar()->targetConfirmation()) box->reject();
        settle();
    }
}
