/*
 * Drives a PreviewView inside the GuidingPanelsTest fixture: each test publishes a
 * SessionSnapshot, grabs the widget to force a paint, and then checks the fit, the placeholders,
 * the overlay colours or the intents a click sends to the backend. The frame is 1920 × 1080 in a
 * 960 × 800 view, so the fit has scale 0.5 with 130-pixel bars above and below. Clicks go through
 * QTest and settle(), so queued work is done before backend->intents() or the confirmation is
 * read. A hidden view judges taps by the snapshot it last drew, while a shown view uses the latest
 * one.
 */
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include "Tessarune/PreviewView.hpp"
#include "tests/Tessarune/GuidingPanelsFixture.hpp"

using namespace tessarune;

namespace {

// Builds a disk with only its centre and radius set; every other LunarDisk field keeps its
// default.
LunarDisk diskAt(ImagePoint center, double radius) {
    LunarDisk disk;
    disk.center = center;
    disk.radius = radius;
    return disk;
}

// A guiding-ready frame of 1920 × 1080 with a black preview of a tenth of its size.
SessionSnapshot framed(AppState state, std::uint64_t sequence = 1) {
    SessionSnapshot snapshot = snapshotIn(std::move(state));
    snapshot.frameInfo = FrameInfo(1920, 1080, Duration::milliseconds(5), 0, FrameOrigin::simulated("s"), 1, std::nullopt);
    // The scale of 10 ties these 192 × 108 pixels to the 1920 × 1080 frame; a test that needs a
    // new picture passes another sequence, as the redraw test does with 2.
    snapshot.preview = PreviewImage{.width = 192, .height = 108, .scale = 10.0,
                                    .pixels = PixelBuffer::eight(std::vector<std::uint8_t>(192 * 108, 0)),
                                    .frameSequence = sequence};
    return snapshot;
}

class PreviewViewTest : public GuidingPanelsTest {
protected:
    // Each test starts from a shown 960 × 800 view, the size all the expected fits below are
    // computed from.
    void SetUp() override {
        GuidingPanelsTest::SetUp();
        view = std::make_unique<PreviewView>(model.get());
        view->resize(960, 800);
        view->show();
    }
    // grab() paints the widget now, so tests call this before reading drawnFit() or relying on
    // what the view last drew.
    QImage drawn() { return view->grab().toImage(); }
    QLabel* placeholderText() { return view->findChild<QLabel*>("placeholderText"); }
    // Clicks without modifiers and then settles, so any intent or dialog the click causes already
    // exists when the test looks.
    void click(QPoint at) {
        QTest::mouseClick(view.get(), Qt::LeftButton, {}, at);
        settle();
    }

    std::unique_ptr<PreviewView> view;
};

}  // namespace

TEST_F(PreviewViewTest, ClickSetsAManualTargetInsideTheFrameOnly) {
    publish(framed(AppState::detecting()));
    drawn();
    EXPECT_EQ(view->content(), PreviewContent::image);
    // 960/1920 = 0.5 is smaller than 800/1080 ≈ 0.74, so the frame becomes 960 × 540 and is
    // centred with (800 − 540) / 2 = 130 above it.
    EXPECT_EQ(view->drawnFit(), (PreviewFit{0.5, 960, 540, 0, 130}));
    // (480, 400) maps to (480 / 0.5, (400 − 130) / 0.5) = (960, 540); the expected point below is
    // half a pixel less on each axis.
    click({480, 400});
    click({480, 100});  // the bar above the image
    click({480, 700});  // the bar below
    // y = 100 lies above row 130 and y = 700 below row 670, so only the first click's target
    // arrives, and while detecting no confirmation is needed.
    EXPECT_EQ(backend->intents(), (std::vector<UserIntent>{UserIntent::setTarget(TargetChoice::manual({959.5, 539.5}))}));
    EXPECT_EQ(view->confirmation(), nullptr);
}

TEST_F(PreviewViewTest, WhileGuidingAClickAsksFirst) {
    publish(framed(AppState::guiding()));
    drawn();
    // While guiding, the click parks the point and opens a confirmation instead of sending
    // anything.
    click({480, 400});
    ASSERT_NE(view->confirmation(), nullptr);
    EXPECT_EQ(view->confirmation()->text(), "Changing the target stops guiding.");
    EXPECT_TRUE(backend->sent.empty());
    click({240, 400});  // a second click replaces the parked point
    // (240, 400) maps to 240 / 0.5 − 0.5 = 479.5 and the same 539.5.
    EXPECT_EQ(view->confirmTarget(), (ImagePoint{479.5, 539.5}));

    // Cancelling sends nothing and forgets the point.
    view->confirmation()->reject();
    settle();
    EXPECT_FALSE(view->confirmTarget());
    EXPECT_TRUE(backend->sent.empty());

    // After the cancel, a fresh click opens the dialog again so that this time it can be accepted.
    click({480, 400});
    auto* set = view->confirmation()->findChild<QPushButton*>("setTargetAndStop");
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->text(), "Set Target and Stop Guiding");
    set->click();
    settle();
    // Accepting sends the parked point as one manual setTarget intent and then clears it.
    EXPECT_EQ(backend->intents(), (std::vector<UserIntent>{UserIntent::setTarget(TargetChoice::manual({959.5, 539.5}))}));
    EXPECT_FALSE(view->confirmTarget());
}

TEST_F(PreviewViewTest, TheGuidingTestUsesTheSnapshotLastDrawn) {
    publish(framed(AppState::detecting()));
    drawn();
    view->hide();
    publish(framed(AppState::guiding()));  // a hidden view is not drawn again
    // The guiding snapshot arrived while hidden, so this tap is judged by the detecting snapshot
    // last drawn and is sent at once.
    view->handleTap({480, 400});
    settle();
    EXPECT_EQ(backend->intents().size(), 1u);
    EXPECT_EQ(view->confirmation(), nullptr);
}

TEST_F(PreviewViewTest, AShownViewAsksTheLatestStateAlsoWhenNothingWasDrawnAgain) {
    publish(framed(AppState::detecting()));
    drawn();
    publish(framed(AppState::guiding()));  // the same picture: nothing to paint
    // Both snapshots carry frame sequence 1, so nothing is painted again, yet the tap still sees
    // guiding and asks first.
    view->handleTap({480, 400});
    settle();
    EXPECT_TRUE(backend->sent.empty());
    EXPECT_NE(view->confirmation(), nullptr);
}

TEST_F(PreviewViewTest, PlaceholdersPerState) {
    struct Case {
        const char* name;
        std::optional<SessionSnapshot> snapshot;
        PreviewContent content;
        const char* text;
    };
    SessionSnapshot noFrameInfo = framed(AppState::detecting());
    // A preview without frame facts counts as waiting, the same as having no preview at all.
    noFrameInfo.frameInfo.reset();
    const Case cases[] = {
        {"detecting before the first preview", snapshotIn(AppState::detecting()), PreviewContent::waiting,
         "Waiting for the first frame…"},
        {"preview without frame facts", noFrameInfo, PreviewContent::waiting, "Waiting for the first frame…"},
        {"connected", snapshotIn(AppState::connected()), PreviewContent::idle, "Start the preview to see frames."},
        {"error", snapshotIn(AppState::error(AppError::cameraDisconnected("USB"))), PreviewContent::idle,
         "Start the preview to see frames."},
        {"disconnected", snapshotIn(AppState::disconnected()), PreviewContent::idle, "Connect a camera to begin."},
    };
    // Before anything is published the view shows the disconnected placeholder.
    EXPECT_EQ(view->content(), PreviewContent::idle);  // no snapshot
    EXPECT_EQ(placeholderText()->text(), "Connect a camera to begin.");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        publish(*c.snapshot);
        EXPECT_EQ(view->content(), c.content);
        EXPECT_TRUE(placeholderText()->isVisible());
        EXPECT_EQ(placeholderText()->text(), c.text);
        // Every case is waiting or idle, so exactly one of the spinner and the symbol is visible.
        EXPECT_EQ(view->findChild<QWidget*>("spinner")->isVisible(), c.content == PreviewContent::waiting);
        EXPECT_EQ(view->findChild<QLabel*>("symbol")->isVisible(), c.content == PreviewContent::idle);
    }
    publish(framed(AppState::detecting()));
    // A preview with frame facts replaces the placeholder with the image.
    EXPECT_FALSE(placeholderText()->isVisible());
}

TEST_F(PreviewViewTest, OverlayColoursAtTheirMappedPositions) {
    // Disk of radius 200 at the frame's centre: view centre (480, 400), radius 100. Target at view
    // (280, 300); the error reaches the disk's centre.
    SessionSnapshot accepted = framed(AppState::guiding());
    // With a threshold of 0.6 the confidence of 0.9 is drawn green; the 0.5 used further down
    // falls below it and turns orange.
    accepted.configuration.confidenceThreshold = 0.6;
    accepted.detection = LunarDetection(1, Timestamp{}, DetectionResult::detected(diskAt({959.5, 539.5}, 200)), 0.9,
                                        Duration{}, false, std::nullopt, SkyCondition::night, std::nullopt);
    accepted.target = GuidingTarget{ImagePoint{559.5, 339.5}};
    accepted.trackingError = ImageVector{400, 200};
    publish(accepted);
    QImage image = drawn();
    // Radius 200 × 0.5 = 100 around the view centre puts the circle at 480 + 100 = 580.
    EXPECT_EQ(family(brightestNear(image, 580, 400)), "green");  // circle
    EXPECT_EQ(family(brightestNear(image, 486, 400)), "green");  // centre cross
    // Target (559.5, 339.5) maps to about (280, 300), and its 10-pixel circle passes 290.
    EXPECT_EQ(family(brightestNear(image, 290, 300)), "cyan");   // target circle, 10 px
    // The error (400, 200) is (200, 100) in view pixels, so the line runs from (280, 300) to (480,
    // 400) and passes (380, 350) halfway.
    EXPECT_EQ(family(brightestNear(image, 380, 350)), "yellow"); // error line half way
    EXPECT_EQ(family(brightestNear(image, 700, 200)), "black");

    SessionSnapshot below = accepted;
    below.detection->confidence = 0.5;
    below.trackingError.reset();
    publish(below);
    image = drawn();
    EXPECT_EQ(family(brightestNear(image, 580, 400)), "orange");
    EXPECT_EQ(family(brightestNear(image, 380, 350)), "black");  // no yellow line

    SessionSnapshot partial = below;
    // A rejected poor fit that still carries a disk is drawn like a low-confidence one.
    partial.detection->result = DetectionResult::rejected(DetectionFailure::poorFit, diskAt({959.5, 539.5}, 200));
    publish(partial);
    EXPECT_EQ(family(brightestNear(drawn(), 580, 400)), "orange");

    SessionSnapshot none = below;
    none.detection->result = DetectionResult::rejected(DetectionFailure::noCandidate);
    publish(none);
    image = drawn();
    // Without a candidate neither the circle nor the cross is drawn, but the target still is.
    EXPECT_EQ(family(brightestNear(image, 580, 400)), "black");
    EXPECT_EQ(family(brightestNear(image, 486, 400)), "black");
    EXPECT_EQ(family(brightestNear(image, 290, 300)), "cyan");

    // A quarter scale: the target keeps its 10-point circle.
    view->resize(480, 400);
    image = drawn();
    const PreviewFit fit = *view->drawnFit();
    // 480/1920 = 0.25 is smaller than 400/1080 ≈ 0.37.
    EXPECT_EQ(fit.scale, 0.25);
    const int tx = static_cast<int>(fit.viewX(559.5)), ty = static_cast<int>(fit.viewY(339.5));
    // (10, −10) lies about 14 pixels out, while (0, 10) and (7, 7) lie on a 10-pixel circle, so
    // the radius does not shrink with the scale.
    EXPECT_EQ(family(brightestNear(image, tx + 10, ty - 10)), "black");  // outside the circle, off the cross
    EXPECT_EQ(family(brightestNear(image, tx, ty + 10)), "cyan");
    EXPECT_EQ(family(brightestNear(image, tx + 7, ty + 7)), "cyan");
}

TEST_F(PreviewViewTest, EveryNewImageIsDrawnOverTheWholeFrame) {
    publish(framed(AppState::detecting()));  // black
    EXPECT_EQ(qGray(drawn().pixel(480, 400)), 0);
    SessionSnapshot white = framed(AppState::detecting(), 2);
    // Sequence 2 marks a new picture, so the view draws it even though nothing else changed.
    white.preview->pixels = PixelBuffer::eight(std::vector<std::uint8_t>(192 * 108, 255));
    publish(white);
    QImage image = drawn();
    // The frame spans rows 130 to 669; black bars above and below.
    for (const auto& [y, grey] : std::vector<std::pair<int, int>>{{129, 0}, {130, 255}, {400, 255}, {669, 255}, {670, 0}}) {
        EXPECT_EQ(qGray(image.pixel(480, y)), grey) << y;
    }
    EXPECT_EQ(qGray(image.pixel(0, 400)), 255);
    EXPECT_EQ(qGray(image.pixel(959, 400)), 255);
    // A new size: drawn again to fit (bars left and right now).
    view->resize(960, 400);
    image = drawn();
    // Now 400/1080 ≈ 0.370 is smaller: 1920 × 0.370 ≈ 711.1 wide, which leaves (960 − 711.1) / 2 ≈
    // 124.44 on each side.
    EXPECT_NEAR(view->drawnFit()->originX, 124.44, 0.01);
    EXPECT_EQ(qGray(image.pixel(100, 200)), 0);
    EXPECT_EQ(qGray(image.pixel(480, 200)), 255);
    EXPECT_EQ(qGray(image.pixel(480, 0)), 255);
}

TEST_F(PreviewViewTest, PlaceholderIsLightOnTheBlackFill) {
    struct Case {
        const char* name;
        std::optional<SessionSnapshot> snapshot;
        std::vector<const char*> parts;  // the children drawn, by object name
    };
    const Case cases[] = {
        {"no snapshot", std::nullopt, {"symbol", "placeholderText"}},
        {"connected", snapshotIn(AppState::connected()), {"symbol", "placeholderText"}},
        {"guiding before the first frame", snapshotIn(AppState::guiding()), {"spinner", "placeholderText"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one view in order, so "no snapshot" has to come first, before anything
        // has been published.
        if (c.snapshot) publish(*c.snapshot);
        const QImage image = drawn();
        for (const char* part : c.parts) {
            SCOPED_TRACE(part);
            const QWidget* w = view->findChild<QWidget*>(part);
            ASSERT_TRUE(w->isVisible());
            const QRect area(w->mapTo(view.get(), QPoint(0, 0)), w->size());
            // Some light pixels where the text, the symbol or the indicator is, and no colour: the
            // whole placeholder is in the dimmed style.
            int light = 0;
            bool coloured = false;
            for (int y = area.top(); y <= area.bottom(); ++y) {
                for (int x = area.left(); x <= area.right(); ++x) {
                    const QColor pixel = image.pixelColor(x, y);
                    // A value of at least 120 counts as light and each child needs at least 10
                    // such pixels; a single pixel outside the black and grey families fails the
                    // case.
                    if (pixel.value() >= 120) ++light;
                    const std::string f = family(pixel);
                    if (f != "black" && f != "grey") coloured = true;
                }
            }
            EXPECT_GE(light, 10);
            EXPECT_FALSE(coloured);
        }
    }
}
