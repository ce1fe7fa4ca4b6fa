/*
 * Tests the session exporter, which turns one recorded session folder (a JSON-lines log plus an
 * optional frames folder) into a destination folder holding a byte copy of the log, three CSV
 * tables and, on request, the frames. Each test builds a session under a TempFolder with
 * makeSession, calls SessionExporter::exportSession and then reads back what the destination
 * holds. The tests cover the table contents, how single cells are written, replacement on a
 * repeated export, refused and failing destinations, cancellation, and the hidden marked temporary
 * frames folder that an export publishes under the name frames and that a later export may clean
 * up when one is left behind. The last test checks the plain-language texts given for file errors.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <stop_token>

#include "session_log/FileErrorText.hpp"
#include "session_log/SessionExporter.hpp"
#include "tests/session_log/TempFolder.hpp"

using namespace tessarune;
namespace fs = std::filesystem;

namespace {

// A small recorded log: start, detections (accepted, rejected with and without a partial disk),
// decisions, a pulse issued and finished, one issued and never finished, and calibration results.
const std::string recordedLog = std::string() +
    R"({"app_version":"dev","config":{},"mono":0.0,"seq":0,"t":"2025-01-02T21:03:04.123Z","type":"sessionStarted","v":1})" "\n"
    R"({"arc_deg":180.0,"confidence":0.93,"cx":1.0,"cy":240.25,"failure":null,"frame":17,"mono":12.345,"ok":true,"r":150.5,"rms":0.2,"seq":1,"t":"2025-01-02T21:03:05.000Z","type":"detection","v":1})" "\n"
    R"({"action":"pulses","ex":0.5,"ey":-1.25,"frame":17,"gain_eff":{"ew":1.0,"ns":1.0},"mono":12.4,"pulses":[],"seq":2,"skip":null,"t":"2025-01-02T21:03:05.050Z","type":"guidingDecision","v":1})" "\n"
    R"({"action":"none","ex":0.75,"ey":-1.0,"frame":17,"gain_eff":{"ew":1.0,"ns":1.0},"mono":12.5,"seq":3,"skip":"stale","t":"2025-01-02T21:03:05.100Z","type":"guidingDecision","v":1})" "\n"
    R"({"confidence":0.1,"failure":"noDisk","frame":18,"mono":12.845,"ok":false,"seq":4,"t":"2025-01-02T21:03:05.500Z","type":"detection","v":1})" "\n"
    R"({"action":"none","ex":null,"ey":null,"frame":18,"mono":12.9,"seq":5,"skip":"lowConfidence","t":"2025-01-02T21:03:05.550Z","type":"guidingDecision","v":1})" "\n"
    R"({"arc_deg":40.0,"confidence":0.3,"cx":100.0,"cy":120.5,"failure":"partialLimb","frame":19,"mono":13.345,"ok":false,"r":90.0,"rms":3.0,"seq":6,"t":"2025-01-02T21:03:06.000Z","type":"detection","v":1})" "\n"
    R"({"actual_ms":null,"dir":"N","id":17,"mono":13.4,"origin":"guiding","outcome":null,"requested_ms":250.5,"seq":7,"t":"2025-01-02T21:03:06.050Z","type":"guidePulse","v":1})" "\n"
    R"({"actual_ms":251.0,"dir":"N","id":17,"mono":13.7,"origin":"guiding","outcome":"completed","requested_ms":250.5,"seq":8,"t":"2025-01-02T21:03:06.350Z","type":"guidePulse","v":1})" "\n"
    R"({"actual_ms":null,"dir":"E","error":"The guide output is not connected.","id":18,"mono":14.0,"origin":"manualTest","outcome":"failed","requested_ms":100.0,"seq":9,"t":"2025-01-02T21:03:06.650Z","type":"guidePulse","v":1})" "\n"
    R"({"actual_ms":null,"dir":"W","id":19,"mono":14.1,"origin":"calibration","outcome":null,"requested_ms":1000.0,"seq":10,"t":"2025-01-02T21:03:06.750Z","type":"guidePulse","v":1})" "\n"
    "this line is torn\n"
    R"({"axis_angle":89.5,"cond":1.1,"id":"0F8E","mono":20.0,"rates":{"E":[0.0,-2.5],"N":[1.25,0.0],"S":[-1.25,0.125]},"seq":11,"t":"2025-01-02T21:03:12.000Z","type":"calibrationCompleted","uncertainty":{"ew":0.1,"ns":0.2},"v":1})" "\n"
    R"({"detail":"The mount moved too little, \"really\"","mono":21.0,"reason":"insufficientMovement","seq":12,"t":"2025-01-02T21:03:13.000Z","type":"calibrationFailed","v":1})" "\n"
    R"({"detail":"Binning changed, recalibrate","mono":22.0,"reason":"configurationChanged","seq":13,"t":"2025-01-02T21:03:14.000Z","type":"calibrationInvalidated","v":1})" "\n"
    R"({"axis_angle":90.0,"mono":23.0,"rates":{"E":[1.0],"N":"bad"},"seq":14,"t":"2025-01-02T21:03:15.000Z","type":"calibrationCompleted","v":1})" "\n"
    R"({"mono":30.0,"reason":"quit","seq":15,"t":"2025-01-02T21:03:22.000Z","type":"sessionEnded","v":1})" "\n";

// Puts the session at a fixed folder name under base/Sessions, so every test that calls this uses
// the same session path inside its own TempFolder. With frames set, two small frame files are
// added whose contents the tests later compare against the copies.
fs::path makeSession(const TempFolder& base, const std::string& log, bool frames) {
    fs::path dir = base.path() / "Sessions" / "2025-01-02T21-03-04Z_3fa9c1";
    writeText(dir / "session.jsonl", log);
    if (frames) {
        writeText(dir / "frames" / "000017.fits", "seventeen");
        writeText(dir / "frames" / "000018.fits", "eighteen");
    }
    return dir;
}

// The file by which an export marks its temporary frames folder as its own.
const std::string exportMark = ".tessarune-export";

// The names of the hidden temporary-looking frames folders in `folder`, sorted.
std::vector<std::string> hiddenFramesFolders(const fs::path& folder) {
    // Any entry whose name starts with ".frames." counts, whether it is a folder, a file or a
    // link, so callers also see leftovers that are not folders.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        // rfind with start position 0 can only match at the very beginning, which makes this a
        // prefix test.
        if (name.rfind(".frames.", 0) == 0) names.push_back(name);
    }
    // directory_iterator gives no fixed order, so the names are sorted to allow comparison with a
    // sorted literal list.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST(SessionExporter, WritesTheThreeTablesWhole) {
    TempFolder base;
    auto session = makeSession(base, recordedLog, false);
    auto destination = base / "export" / "night";
    // The session has no frames folder here, so even with frames requested the result lists only
    // the log and the three tables.
    auto result = SessionExporter::exportSession(session, destination, true);
    EXPECT_EQ(result.files, (std::vector<fs::path>{destination / "session.jsonl", destination / "measurements.csv",
                                                   destination / "commands.csv", destination / "calibrations.csv"}));
    // The single skipped line is the torn, non-JSON line in the middle of the log.
    EXPECT_EQ(result.skippedLines, 1);
    // The log is copied byte for byte, torn line included, even though the tables leave that line
    // out.
    EXPECT_EQ(readText(destination / "session.jsonl"), recordedLog);
    // Each detection gives one row. Frame 17 carries ex,ey 0.75,-1.0 from the second decision of
    // that frame (seq 3), not 0.5,-1.25 from seq 2. Frame 18's decision has null errors, so those
    // cells are empty. Frame 19 has no decision at all.
    EXPECT_EQ(readText(destination / "measurements.csv"),
              "t,mono,frame,ok,cx,cy,r,confidence,ex,ey,failure\n"
              "2025-01-02T21:03:05.000Z,12.345,17,true,1.0,240.25,150.5,0.93,0.75,-1.0,\n"
              "2025-01-02T21:03:05.500Z,12.845,18,false,,,,0.1,,,noDisk\n"
              "2025-01-02T21:03:06.000Z,13.345,19,false,100.0,120.5,90.0,0.3,,,partialLimb\n");
    // Only pulses with a non-null outcome give a row: pulse 17's issue line (seq 7) and pulse 19,
    // which never finished, are absent. The id prints as 17.0 because every number goes through
    // csvCell.
    EXPECT_EQ(readText(destination / "commands.csv"),
              "t,mono,id,origin,dir,requested_ms,actual_ms,outcome\n"
              "2025-01-02T21:03:06.350Z,13.7,17.0,guiding,N,250.5,251.0,completed\n"
              "2025-01-02T21:03:06.650Z,14.0,18.0,manualTest,E,100.0,,failed\n");
    // Missing W rates leave their cells empty. The last calibrationCompleted has malformed rates,
    // so all its rate cells are empty while axis_angle still comes through. A detail holding a
    // comma or quotes is quoted, with each inner quote doubled.
    EXPECT_EQ(readText(destination / "calibrations.csv"),
              "t,mono,result,reason,rate_n_x,rate_n_y,rate_s_x,rate_s_y,rate_e_x,rate_e_y,rate_w_x,rate_w_y,"
              "axis_angle,detail\n"
              "2025-01-02T21:03:12.000Z,20.0,valid,,1.25,0.0,-1.25,0.125,0.0,-2.5,,,89.5,\n"
              "2025-01-02T21:03:13.000Z,21.0,calibrationFailed,insufficientMovement,,,,,,,,,,"
              "\"The mount moved too little, \"\"really\"\"\"\n"
              "2025-01-02T21:03:14.000Z,22.0,calibrationInvalidated,configurationChanged,,,,,,,,,,"
              "\"Binning changed, recalibrate\"\n"
              "2025-01-02T21:03:15.000Z,23.0,valid,,,,,,,,,,90.0,\n");
}

TEST(SessionExporter, OnlyTheStartGivesHeaderOnlyTables) {
    TempFolder base;
    // Keeps only the first line, the sessionStarted record, by cutting just after the first
    // newline.
    auto session = makeSession(base, recordedLog.substr(0, recordedLog.find('\n') + 1), true);
    auto result = SessionExporter::exportSession(session, base / "out", false);
    EXPECT_EQ(result.files.size(), 4u);
    EXPECT_EQ(result.skippedLines, 0);
    EXPECT_EQ(readText(base / "out" / "measurements.csv"), "t,mono,frame,ok,cx,cy,r,confidence,ex,ey,failure\n");
    EXPECT_EQ(readText(base / "out" / "commands.csv"), "t,mono,id,origin,dir,requested_ms,actual_ms,outcome\n");
    // The session does have frames, but frames were not requested, so no frames folder appears.
    EXPECT_FALSE(fs::exists(base / "out" / "frames"));
}

TEST(SessionExporter, FramesOnRequestAndASecondExportReplacesEverything) {
    TempFolder base;
    auto session = makeSession(base, recordedLog, true);
    auto destination = base / "out";
    // Stale content placed in the destination beforehand must not survive the export.
    writeText(destination / "frames" / "stale.fits", "old");
    writeText(destination / "session.jsonl", "old log\n");
    auto first = SessionExporter::exportSession(session, destination, true);
    ASSERT_EQ(first.files.size(), 5u);
    // When frames are exported, the frames folder is the last item listed.
    EXPECT_EQ(first.files.back(), destination / "frames");
    // The frames folder is replaced as a whole, not merged, so a file the session never had is
    // gone.
    EXPECT_FALSE(fs::exists(destination / "frames" / "stale.fits"));
    EXPECT_EQ(readText(destination / "frames" / "000018.fits"), "eighteen");

    // The log grows by an extra line of an unknown type; the second export must copy the new log
    // over the first one's copy.
    writeText(session / "session.jsonl", recordedLog + R"({"t":"x","type":"late"})" "\n");
    auto second = SessionExporter::exportSession(session, destination, true);
    // Repeating the export into a filled destination lists exactly the same items.
    EXPECT_EQ(second.files, first.files);
    EXPECT_EQ(readText(destination / "session.jsonl"), recordedLog + R"({"t":"x","type":"late"})" "\n");
}

TEST(SessionExporter, FailuresAreThrown) {
    TempFolder base;
    auto session = makeSession(base, recordedLog, true);
    // No log to read.
    EXPECT_THROW(SessionExporter::exportSession(base / "nowhere", base / "out", false), fs::filesystem_error);
    // A destination that is a file.
    writeText(base / "file", "x");
    // A destination path that names an existing file cannot become a folder.
    EXPECT_THROW(SessionExporter::exportSession(session, base / "file", false), fs::filesystem_error);
    // Exporting into the session's own folder would delete the log it copies.
    EXPECT_THROW(SessionExporter::exportSession(session, session, true), fs::filesystem_error);
    // The refusal leaves both the log and the frames untouched.
    EXPECT_EQ(readText(session / "session.jsonl"), recordedLog);
    EXPECT_TRUE(fs::exists(session / "frames" / "000017.fits"));
}

TEST(SessionExporter, CellTexts) {
    using nlohmann::json;
    struct Case {
        std::optional<json> value;
        std::string cell;
    };
    // Every number gets a decimal form (1 becomes 1.0) and very small values use exponent
    // notation. A text holding a comma, a quote or a newline is quoted with its quotes doubled. An
    // array is written as compact JSON. A missing value and a JSON null both give an empty cell.
    const Case cases[] = {
        {std::nullopt, ""},
        {json(nullptr), ""},
        {json(true), "true"},
        {json(false), "false"},
        {json(1), "1.0"},
        {json(17), "17.0"},
        {json(12.345), "12.345"},
        {json(-0.5), "-0.5"},
        {json(100000.0), "100000.0"},
        {json(0.1), "0.1"},
        {json(1e-7), "1e-07"},
        {json("plain"), "plain"},
        {json("a,b"), "\"a,b\""},
        {json("say \"hi\""), "\"say \"\"hi\"\"\""},
        {json("two\nlines"), "\"two\nlines\""},
        {json::array({1, 2}), "[1,2]"},
    };
    // Streaming the expected cell into the failure message shows which case failed.
    for (const auto& c : cases) EXPECT_EQ(SessionExporter::csvCell(c.value), c.cell) << c.cell;
}

// An export anywhere inside the session's own folder would copy the frames into themselves and
// grow without end; it is refused before anything is created, also through a link.
TEST(SessionExporter, RefusesEveryDestinationInsideTheSessionFolder) {
    TempFolder base;
    auto session = makeSession(base, recordedLog, true);
    fs::create_directories(base / "elsewhere");
    // A link elsewhere that points into the session's frames folder must be resolved before the
    // containment check, or the last destination below would slip through.
    fs::create_directory_symlink(session / "frames", base / "elsewhere" / "link");
    // The fourth path runs through a folder that does not exist and then "..", so the check must
    // work on the normalized path and not require it to exist.
    const fs::path destinations[] = {
        session,
        session / "Tessarune-x",
        session / "frames" / "Tessarune-x",
        session / "frames" / "a" / ".." / "b" / "Tessarune-x",
        base / "elsewhere" / "link" / "Tessarune-x",
    };
    for (const fs::path& destination : destinations) {
        SCOPED_TRACE(destination.string());
        try {
            SessionExporter::exportSession(session, destination, true);
            // Reached only if no exception was thrown, which is itself a failure.
            ADD_FAILURE() << "exported into its own session";
        } catch (const ExportError& e) {
            // This call is the same as one the previous test expects as fs::filesystem_error, so
            // ExportError must be catchable as that type.
            EXPECT_EQ(e.userText(),
                      "the destination is inside the recorded session's own folder. Choose a folder outside it");
        }
    }
    // Lists everything under the session afterwards, to prove that no refused attempt created any
    // folder or file there.
    std::vector<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(session)) entries.push_back(entry.path().lexically_relative(session).string());
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"frames", "frames/000017.fits", "frames/000018.fits", "session.jsonl"}));
}

// Only finished frame files travel: the hidden file of a frame write cut short does not.
TEST(SessionExporter, CopiesOnlyFinishedFrameFiles) {
    TempFolder base;
    auto session = makeSession(base, recordedLog, true);
    // A hidden .tmp file stands for a frame whose write was cut short.
    writeText(session / "frames" / ".000019.fits.a1b2c3.tmp", "half a frame");
    fs::create_directories(session / "frames" / "nested");
    // A frame-like file in a subfolder is not a frame of this folder and must not be copied.
    writeText(session / "frames" / "nested" / "000020.fits", "not a frame of this folder");
    SessionExporter::exportSession(session, base / "out", true);
    std::vector<std::string> copied;
    for (const auto& entry : fs::directory_iterator(base / "out" / "frames")) copied.push_back(entry.path().filename().string());
    std::sort(copied.begin(), copied.end());
    EXPECT_EQ(copied, (std::vector<std::string>{"000017.fits", "000018.fits"}));
    EXPECT_EQ(readText(base / "out" / "frames" / "000017.fits"), "seventeen");
    // Under a usual umask an ordinary folder is readable by others. This fails if the published
    // folder keeps a restrictive mode of a temporary folder.
    EXPECT_EQ(fs::status(base / "out" / "frames").permissions() & fs::perms::others_read, fs::perms::others_read)
        << "an ordinary folder, not a private temporary one";
}

// An export marks its hidden temporary frames folder as its own (a small file of a fixed name)
// before it copies any frame into it; an export killed while it copied leaves that folder behind.
// The next export to that folder removes such leftovers first, and only them: a marked folder
// holding nothing else but frame files, or an empty one. A user's folder of frames that merely
// looks like one, a marked folder holding anything else, a link, a file, or a folder that an export
// still running holds stays byte for byte. Nothing of them is ever copied.
TEST(SessionExporter, RemovesTheFramesLeftOfAKilledExportAndNothingElse) {
    TempFolder base;
    auto session = makeSession(base, recordedLog, true);
    const fs::path destination = base / "out";
    const std::string markText = "Temporary folder of a Tessarune export; removed by the next export to this folder.\n";
    // This leftover is marked and holds only frame files, one of them truncated, so it qualifies
    // for removal.
    const fs::path leftover = destination / ".frames.Ab12Cd";
    writeText(leftover / exportMark, markText);
    writeText(leftover / "000017.fits", "seventeen");
    writeText(leftover / "000018.fits", "eigh");  // cut short by the kill
    fs::create_directories(destination / ".frames.x9Y8z7");  // killed before it was marked
    struct Kept {
        fs::path file;
        std::string text;
    };
    // Each entry below must keep its exact content; the trailing comments give the reason each one
    // is not a leftover.
    const Kept kept[] = {
        {destination / ".frames.mine", "keep"},                      // another name
        {destination / ".frames.backup" / "000001.fits", "frame one"},  // a user's frames, not marked
        {destination / ".frames.backup" / "000002.fits", "frame two"},
        {destination / ".frames.a1b2c3" / "000001.fits", "frame one"},
        {destination / ".frames.Qw3Er4" / exportMark, markText},      // marked, but also holding a user's file
        {destination / ".frames.Qw3Er4" / "000001.fits", "frame one"},
        {destination / ".frames.Qw3Er4" / "notes.txt", "keep"},
        {destination / ".frames.Zx5Cv6", "keep"},                    // our name, but a plain file
        {destination / "frames.Ab12Cd" / exportMark, markText},       // not hidden
        {destination / "frames.Ab12Cd" / "000001.fits", "frame one"},
        {base / "elsewhere" / exportMark, markText},                  // behind a link
        {base / "elsewhere" / "000001.fits", "frame one"},
        {base / "marks" / "mark", markText},
        {destination / ".frames.Rn1Rn1" / exportMark, markText},      // held by an export that runs
        {destination / ".frames.Rn1Rn1" / "000001.fits", "in progress"},
    };
    for (const auto& [file, text] : kept) writeText(file, text);
    // A link with a leftover-like name must be left as a link and never followed into the folder
    // it points to.
    fs::create_directory_symlink(base / "elsewhere", destination / ".frames.Lk7Lk7");
    // A mark that is a link is no mark.
    writeText(destination / ".frames.Sy1Sy1" / "000001.fits", "frame one");
    // The mark here is a symlink to a file whose content matches a real mark, so content alone
    // does not make a mark.
    fs::create_symlink(base / "marks" / "mark", destination / ".frames.Sy1Sy1" / exportMark);
    // Holding an exclusive non-blocking flock on the folder stands in for an export still running.
    // The descriptor stays open until after the export, so the lock holds throughout.
    const int held = ::open((destination / ".frames.Rn1Rn1").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    // Leftovers in the session's own frames folder are never copied.
    writeText(session / "frames" / ".frames.Ab12Cd" / "000099.fits", "not a frame of this session");

    SessionExporter::exportSession(session, destination, true);
    // The marked leftover and the empty, never-marked one are both removed.
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_FALSE(fs::exists(destination / ".frames.x9Y8z7"));
    for (const auto& [file, text] : kept) EXPECT_EQ(readText(file), text) << file;
    // Checked with is_symlink, because exists would follow the link.
    EXPECT_TRUE(fs::is_symlink(destination / ".frames.Lk7Lk7"));
    EXPECT_TRUE(fs::is_symlink(destination / ".frames.Sy1Sy1" / exportMark));
    EXPECT_EQ(readText(destination / ".frames.Sy1Sy1" / "000001.fits"), "frame one");
    ::close(held);

    // The published folder holds the frames and nothing else: not the mark either.
    std::vector<std::string> copied;
    // Walking recursively would also show any subfolder or mark that had been published along with
    // the frames.
    for (const auto& entry : fs::recursive_directory_iterator(destination / "frames")) {
        copied.push_back(fs::relative(entry.path(), destination / "frames").string());
    }
    std::sort(copied.begin(), copied.end());
    EXPECT_EQ(copied, (std::vector<std::string>{"000017.fits", "000018.fits"}));
    // Only the kept entries remain, so the export's own temporary folder no longer exists under a
    // hidden name after publishing.
    EXPECT_EQ(hiddenFramesFolders(destination),
              (std::vector<std::string>{".frames.Lk7Lk7", ".frames.Qw3Er4", ".frames.Rn1Rn1", ".frames.Sy1Sy1",
                                        ".frames.Zx5Cv6", ".frames.a1b2c3", ".frames.backup", ".frames.mine"}))
        << "the export leaves no temporary folder of its own";
}

// A real kill: the child process dies when its copy of a large frame outgrows its file-size
// limit. What it leaves carries the mark, and the next export removes it.
TEST(SessionExporter, AnExportKilledWhileCopyingLeavesAMarkedFolderTheNextOneRemoves) {
    TempFolder base;
    auto session = makeSession(base, recordedLog, true);
    // 256 KiB, four times the child's file-size limit, so its copy cannot finish.
    const std::string large(256 * 1024, 'x');
    writeText(session / "frames" / "000019.fits", large);
    const fs::path destination = base / "out";
    // The export runs in a forked child so that a real signal can kill it partway through a copy
    // without ending the test process.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_DFL);
        // Core dumps are switched off so the deliberate kill leaves no core file behind. The
        // default SIGXFSZ action set just before makes crossing the file-size limit kill the
        // process instead of failing the write.
        const rlimit noCore{0, 0};
        // 64 KiB is enough for the small log and tables but not for the large frame.
        const rlimit fileSize{64 * 1024, 64 * 1024};
        ::setrlimit(RLIMIT_CORE, &noCore);
        ::setrlimit(RLIMIT_FSIZE, &fileSize);
        // Any exception is swallowed and the child then exits normally, which the status check in
        // the parent reports as a failure.
        try {
            SessionExporter::exportSession(session, destination, true);
        } catch (...) {
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The child must have died of SIGXFSZ; a normal exit means the export never crossed the limit.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "status " << status;
    const auto left = hiddenFramesFolders(destination);
    ASSERT_EQ(left.size(), 1u);
    const fs::path leftover = destination / left.front();
    // symlink_status checks that the mark itself is a regular file, without following a link.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(leftover / exportMark)));
    // The large frame was cut short, as a kill during its copy would leave it.
    EXPECT_LT(fs::file_size(leftover / "000019.fits"), large.size());

    // This export runs in the test process without the limit, so it must remove the leftover and
    // publish the whole frame.
    SessionExporter::exportSession(session, destination, true);
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_TRUE(hiddenFramesFolders(destination).empty());
    EXPECT_EQ(readText(destination / "frames" / "000019.fits"), large);
    // The mark stays in the temporary folder and is never published under frames.
    EXPECT_FALSE(fs::exists(fs::symlink_status(destination / "frames" / exportMark)));
}

// The reasons of a failed export, in the words a user understands.
TEST(SessionExporter, FailuresSayWhatHappened) {
    TempFolder base;
    auto session = makeSession(base, recordedLog, false);
    // Turns each outcome into text: the user text of an ExportError, any other exception prefixed
    // with "other: ", or "no failure". A wrong outcome then shows up in the comparison message.
    auto textOf = [](auto&& run) -> std::string {
        try {
            run();
        } catch (const ExportError& e) {
            return e.userText();
        } catch (const std::exception& e) {
            return std::string("other: ") + e.what();
        }
        return "no failure";
    };
    const fs::path fifoSession = base / "Sessions" / "fifo";
    fs::create_directories(fifoSession);
    // A named pipe takes the place of the log, so the log exists but is not a regular file.
    ASSERT_EQ(::mkfifo((fifoSession / "session.jsonl").c_str(), 0600), 0);
    EXPECT_EQ(textOf([&] { SessionExporter::exportSession(fifoSession, base / "out1", false); }),
              "the session log is not a regular file");
    EXPECT_EQ(textOf([&] { SessionExporter::exportSession(base / "Sessions" / "gone", base / "out2", false); }),
              "the session log is missing");
    writeText(base / "file", "x");
    // The path goes through an existing file, so one of its parts is a file where a folder is
    // needed.
    EXPECT_EQ(textOf([&] { SessionExporter::exportSession(session, base / "file" / "out", false); }),
              "a part of the destination's path is a file, not a folder");
}

// A cancelled export (at quit) stops before the next item and never leaves a partial file under
// a final name: what an earlier export wrote stays whole.
TEST(SessionExporter, ACancelledExportLeavesNoPartialItem) {
    TempFolder base;
    auto session = makeSession(base, recordedLog, true);
    auto destination = base / "out";
    writeText(destination / "session.jsonl", "earlier export\n");
    std::stop_source stop;
    // The stop is requested before the export starts, so it must stop before its very first item.
    stop.request_stop();
    // Cancellation throws ExportCancelled, which is not caught here as an ordinary failure.
    EXPECT_THROW(SessionExporter::exportSession(session, destination, true, stop.get_token()), ExportCancelled);
    // The earlier export's log keeps its content, so no partial copy replaced it under its final
    // name.
    EXPECT_EQ(readText(destination / "session.jsonl"), "earlier export\n");
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(destination)) left.push_back(entry.path().filename().string());
    // The destination holds only the earlier file: no table, no frames and no temporary folder.
    EXPECT_EQ(left, std::vector<std::string>{"session.jsonl"});
}

TEST(FileErrorText, SaysWhatHappenedInPlainWords) {
    struct Row {
        std::errc code;
        const char* text;
    };
    const Row rows[] = {
        {std::errc::no_space_on_device, "the disk is full"},
        {std::errc::read_only_file_system, "the disk is read-only"},
        {std::errc::permission_denied, "permission was denied"},
        {std::errc::filename_too_long, "a file name is too long"},
        {std::errc::is_a_directory, "a folder stands where a file belongs"},
    };
    // Each error code maps to its fixed text.
    for (const Row& row : rows) EXPECT_EQ(fileErrorText(std::make_error_code(row.code)), row.text);
    // A volume with free space: an input/output error stays what it is.
    EXPECT_EQ(writeErrorText(std::make_error_code(std::errc::io_error), fs::temp_directory_path()),
              "the disk reported an input/output error");
}
