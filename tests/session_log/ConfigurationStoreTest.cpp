/*
 * Tests the on-disk side of configuration storage, using a real temporary folder for each test.
 * StorageLocations derives a base folder from environment values and places config.json and
 * Sessions inside it. On load, ConfigurationStore hands the file's bytes to
 * GuidingConfiguration::load; when the file exists but cannot be read, it returns defaults plus
 * exactly one warning. On save, it writes sorted, indented JSON only after validation succeeds.
 * The tests check that loading creates nothing, that a refused or failed save leaves earlier
 * content and no stray files, and that hasUsableFile agrees with load.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "session_log/ConfigurationStore.hpp"
#include "session_log/StorageLocations.hpp"
#include "tests/support/ConfigurationPrinting.hpp"

using namespace tessarune;
namespace fs = std::filesystem;

namespace {

// A fresh folder under the system's temporary folder, removed with its content afterwards.
class ScratchFolder {
public:
    // mkdtemp replaces the trailing XXXXXX in the buffer itself, so the string is passed as
    // writable data and copied into path_ only after the call succeeds.
    ScratchFolder() {
        std::string pattern = (fs::temp_directory_path() / "tessarune-config-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    // Owner rights are added to the folder before removal so that content a test locked down can
    // still be deleted. Both calls report through ec, so the destructor never throws.
    ~ScratchFolder() {
        std::error_code ec;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path_, ec);
    }
    // Copying is refused so that two objects never remove the same folder.
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Reads the whole file as raw bytes so that golden comparisons see every character, including the
// trailing newline.
std::string contentOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeContent(const fs::path& file, const std::string& text) {
    // The temporary stream truncates any existing file and is closed at the end of this statement,
    // before any later line reads the file.
    std::ofstream(file, std::ios::binary) << text;
}

// Sorted because directory_iterator has no fixed order; this lets tests compare listings with a
// literal vector.
std::vector<std::string> entriesOf(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Only this opening of the warning is fixed text; tests check it together with a closing ")." and
// the file path inside.
const std::string unreadableStart = "Stored settings could not be read and defaults are used (";

// The exact bytes save writes for a default configuration: keys in alphabetical order at every
// level, two-space indentation and a final newline.
const std::string defaultFile = R"GOLDEN({
  "autoExposure": {
    "exposureAuto": false,
    "gainAuto": false,
    "maxExposure": [
      0,
      100000000000000000
    ],
    "maxGain": 300,
    "targetBrightness": 0.8,
    "tolerance": 0.1
  },
  "calibrationPulse": [
    0,
    1000000000000000000
  ],
  "calibrationStepsPerDirection": 5,
  "cameraErrorTolerance": 3,
  "coasting": {
    "enabled": true,
    "entryDelay": [
      0,
      3000000000000000000
    ],
    "estimateWindow": [
      32,
      9704189641294348288
    ],
    "farConfirmation": [
      0,
      10000000000000000000
    ],
    "limit": [
      32,
      9704189641294348288
    ],
    "maxDuty": 0.5,
    "maxRateUncertainty": 0.1,
    "minimumHistory": [
      6,
      9319535557742690304
    ],
    "reacquisitionFrames": 3
  },
  "confidenceThreshold": 0.6,
  "correctionInterval": [
    0,
    1000000000000000000
  ],
  "deadbandPixels": 2.0,
  "detectionLossTolerance": [
    0,
    10000000000000000000
  ],
  "divergenceThreshold": 0.5,
  "divergenceWindow": 5,
  "frameRecordingEnabled": false,
  "gain": 0.7,
  "guideAperture": 30.0,
  "guideFocalRatio": 5.0,
  "manualTestPulse": [
    0,
    500000000000000000
  ],
  "maxPlausibleJump": 30.0,
  "maxPulseDuration": [
    0,
    1500000000000000000
  ],
  "maxSkyUnevenness": 2.0,
  "minCalibrationDisplacement": 8.0,
  "minContrastRatio": 1.25,
  "minFreeDiskSpaceBytes": 2000000000,
  "minLimbSNR": 8.0,
  "minPulse": [
    0,
    20000000000000000
  ],
  "moonSizeFromFocalLength": true,
  "radiusMax": 200.0,
  "radiusMin": 140.0,
  "retainedSessions": 20,
  "settleTime": [
    0,
    300000000000000000
  ],
  "stalenessThreshold": [
    0,
    3000000000000000000
  ],
  "targetCalibrationDisplacement": 25.0,
  "version": 4,
  "watchdogMargin": [
    0,
    250000000000000000
  ]
}
)GOLDEN";

}  // namespace

TEST(StorageLocations, DefaultFolderFromTheEnvironment) {
    struct Case {
        const char* name;
        StorageEnvironment environment;
        const char* expected;
    };
    // The rows trace this rule. An absolute data home is used as is. Otherwise home/.local/share
    // is used when home is absolute, then the temporary folder when it is absolute, and /tmp when
    // all three fail. At each step an empty or relative value counts as absent.
    const std::vector<Case> cases{
        {"data home", {"/data/home", "/home/ann", "/tmp"}, "/data/home/Tessarune"},
        {"relative data home ignored", {"data", "/home/ann", "/tmp"}, "/home/ann/.local/share/Tessarune"},
        {"empty data home ignored", {"", "/home/ann", "/tmp"}, "/home/ann/.local/share/Tessarune"},
        {"home", {std::nullopt, "/home/ann", "/tmp"}, "/home/ann/.local/share/Tessarune"},
        {"no home", {std::nullopt, std::nullopt, "/var/tmp"}, "/var/tmp/Tessarune"},
        {"relative home", {std::nullopt, "ann", "/var/tmp"}, "/var/tmp/Tessarune"},
        {"no temporary folder either", {std::nullopt, "", ""}, "/tmp/Tessarune"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StorageLocations::defaultLocations(c.environment).baseDirectory, fs::path(c.expected)) << c.name;
    }
    // An explicit base needs no environment; the config file and the sessions folder are fixed
    // names inside it.
    StorageLocations locations("/base");
    EXPECT_EQ(locations.configFile(), fs::path("/base/config.json"));
    EXPECT_EQ(locations.sessionsDirectory(), fs::path("/base/Sessions"));

    // The process's own default is absolute, ends in "Tessarune" and creates nothing.
    auto current = StorageLocations::defaultLocations();
    EXPECT_TRUE(current.baseDirectory.is_absolute());
    EXPECT_EQ(current.baseDirectory.filename(), "Tessarune");
}

TEST(ConfigurationStore, LoadWithoutAFileIsSilent) {
    ScratchFolder folder;
    // The second base does not exist at any level. Load must not create it, which the empty
    // listing below confirms.
    for (const fs::path& base : {folder.path(), folder.path() / "missing" / "deeper"}) {
        auto loaded = ConfigurationStore(StorageLocations(base)).load();
        EXPECT_EQ(loaded.configuration, GuidingConfiguration());
        EXPECT_TRUE(loaded.warnings.empty());
    }
    EXPECT_EQ(entriesOf(folder.path()), std::vector<std::string>{});
    // A storage "folder" that is a file cannot hold the configuration either: nothing stored.
    writeContent(folder.path() / "plain", "x");
    // Here config.json would have to lie inside a plain file. Load treats that like a missing
    // file: defaults and no warning.
    auto loaded = ConfigurationStore(StorageLocations(folder.path() / "plain")).load();
    EXPECT_TRUE(loaded.warnings.empty());
}

TEST(ConfigurationStore, LoadPassesTheBytesToTheTolerantLoader) {
    ScratchFolder folder;
    ConfigurationStore store{StorageLocations(folder.path())};
    // The contents are text that is not JSON, a non-object, an invalid value, valid settings, an
    // array, an empty object and an empty file. For each, the whole result, warnings included,
    // must equal what GuidingConfiguration::load gives for the same bytes.
    const std::vector<std::string> contents{"not json", "5", "{\"gain\": 2}", "{\"gain\": 0.5}", "[1,2]", "{}", ""};
    for (const auto& bytes : contents) {
        // The same path is rewritten every round; writeContent truncates, so no earlier content
        // leaks into the next case.
        writeContent(store.locations.configFile(), bytes);
        EXPECT_EQ(store.load(), GuidingConfiguration::load(bytes)) << bytes;
    }
}

// A file that is there but cannot be read must not look like a first launch: the next save would
// silently replace the user's settings.
TEST(ConfigurationStore, AFileThatCannotBeReadGivesTheWarning) {
    ScratchFolder folder;
    ConfigurationStore store{StorageLocations(folder.path())};

    // A folder named config.json exists, but it cannot be read as a file.
    fs::create_directory(store.locations.configFile());
    auto folderInPlace = store.load();
    EXPECT_EQ(folderInPlace.configuration, GuidingConfiguration());
    ASSERT_EQ(folderInPlace.warnings.size(), 1u);
    EXPECT_TRUE(folderInPlace.warnings[0].starts_with(unreadableStart)) << folderInPlace.warnings[0];
    EXPECT_TRUE(folderInPlace.warnings[0].ends_with(").")) << folderInPlace.warnings[0];
    // The warning names the offending file.
    EXPECT_NE(folderInPlace.warnings[0].find("config.json"), std::string::npos);
    fs::remove(store.locations.configFile());

    // A FIFO in place must neither hang the launch nor pass as settings.
    ASSERT_EQ(::mkfifo(store.locations.configFile().c_str(), 0600), 0);
    auto fifo = store.load();
    ASSERT_EQ(fifo.warnings.size(), 1u);
    EXPECT_TRUE(fifo.warnings[0].starts_with(unreadableStart));
    fs::remove(store.locations.configFile());

    writeContent(store.locations.configFile(), "{\"gain\": 0.5}");
    // With no permission bits, the file exists but cannot be opened for reading by an ordinary
    // user.
    fs::permissions(store.locations.configFile(), fs::perms::none);
    if (::geteuid() != 0) {  // permissions do not stop the superuser
        auto denied = store.load();
        EXPECT_EQ(denied.configuration, GuidingConfiguration());
        ASSERT_EQ(denied.warnings.size(), 1u);
        EXPECT_TRUE(denied.warnings[0].starts_with(unreadableStart));
    }
}

// Whether the file on disk gives the next launch its settings: the answer agrees with what `load`
// makes of it (the stored values, or the defaults).
TEST(ConfigurationStore, SaysWhetherTheNextLaunchFindsUsableSettings) {
    ScratchFolder folder;
    ConfigurationStore store{StorageLocations(folder.path())};
    EXPECT_FALSE(store.hasUsableFile()) << "no file";
    const struct {
        const char* content;
        bool usable;
    } rows[] = {{"{\"gain\": 0.5}", true}, {"{}", true},          {"not json", false},
                {"{\"gain\": 2}", false},  {"5", false},          {"", false}};
    for (const auto& row : rows) {
        writeContent(store.locations.configFile(), row.content);
        EXPECT_EQ(store.hasUsableFile(), row.usable) << row.content;
        // This ties the two calls together: a file is usable exactly when load gives no warning.
        EXPECT_EQ(store.hasUsableFile(), store.load().warnings.empty()) << row.content;
    }
    fs::remove(store.locations.configFile());
    fs::create_directory(store.locations.configFile());
    EXPECT_FALSE(store.hasUsableFile()) << "a folder in the file's place";
    fs::remove(store.locations.configFile());
    ASSERT_EQ(::mkfifo(store.locations.configFile().c_str(), 0600), 0);
    EXPECT_FALSE(store.hasUsableFile()) << "a FIFO in the file's place";
}

// A configuration is a few kilobytes: a huge file is not read (it would hold up the launch), it is
// reported like any unreadable file. One just under the limit is read as usual.
TEST(ConfigurationStore, AnOversizedFileIsNotRead) {
    ScratchFolder folder;
    ConfigurationStore store{StorageLocations(folder.path())};
    const std::string setting = "{\"gain\": 0.5}";
    // padded is exactly maximumFileBytes long, with spaces after the JSON object. A file of
    // exactly the limit is therefore still read, and one more byte tips it over.
    const std::string padded = setting + std::string(ConfigurationStore::maximumFileBytes - setting.size(), ' ');
    writeContent(store.locations.configFile(), padded);
    EXPECT_EQ(store.load().configuration.gain, 0.5);

    writeContent(store.locations.configFile(), padded + " ");
    auto loaded = store.load();
    EXPECT_EQ(loaded.configuration, GuidingConfiguration());
    // The message holds the full path and the size reason between its fixed parts.
    EXPECT_EQ(loaded.warnings, std::vector<std::string>{"Stored settings could not be read and defaults are used (" +
                                                        store.locations.configFile().string() +
                                                        ": the file is larger than 1 MB)."});
}

TEST(ConfigurationStore, SaveWritesSortedPrettyJson) {
    ScratchFolder folder;
    // The base and both of its parents do not exist yet, so save has to create all three.
    ConfigurationStore store{StorageLocations(folder.path() / "a" / "b" / "Tessarune")};
    store.save(GuidingConfiguration());
    EXPECT_EQ(contentOf(store.locations.configFile()), defaultFile);
    // Only config.json remains, so save leaves no working file beside it.
    EXPECT_EQ(entriesOf(store.locations.baseDirectory), std::vector<std::string>{"config.json"});
    EXPECT_EQ(store.load(), (LoadedConfiguration{GuidingConfiguration(), {}}));
}

TEST(ConfigurationStore, SaveAndLoadRoundTripIsByteStable) {
    ScratchFolder folder;
    ConfigurationStore store{StorageLocations(folder.path())};
    // The values sit at edges: a sum that is not exactly 0.3, a tiny double, a one-attosecond
    // duration, a duration with the largest 64-bit word, and the largest int64.
    GuidingConfiguration c;
    c.gain = 0.1 + 0.2;  // 0.30000000000000004
    c.deadbandPixels = 1e-300;
    c.guideAperture = 80;
    c.guideFocalRatio = 7.5;
    c.moonSizeFromFocalLength = false;
    c.radiusMin = 123.456789;
    c.radiusMax = 987.654321;
    c.minPulse = Duration::attoseconds(1);
    c.detectionLossTolerance = Duration::fromWords(0, 18446744073709551615ULL);
    c.coasting.limit = Duration::seconds(1800);
    c.autoExposure.exposureAuto = true;
    c.autoExposure.maxGain = 0;
    c.frameRecordingEnabled = true;
    c.minFreeDiskSpaceBytes = std::numeric_limits<std::int64_t>::max();
    // Guards the test itself, since save throws on an invalid configuration.
    ASSERT_TRUE(c.isValid());

    store.save(c);
    const std::string first = contentOf(store.locations.configFile());
    auto loaded = store.load();
    EXPECT_TRUE(loaded.warnings.empty());
    EXPECT_EQ(loaded.configuration, c);
    // Saving what was loaded must give identical bytes. This shows every value survives the text
    // form exactly and that formatting is deterministic.
    store.save(loaded.configuration);
    EXPECT_EQ(contentOf(store.locations.configFile()), first);
    // The file holds the shortest text that reads back to the same double, not a rounded form.
    EXPECT_NE(first.find("0.30000000000000004"), std::string::npos);

    // A second save replaces the file and leaves nothing else behind.
    c.gain = 0.25;
    store.save(c);
    EXPECT_EQ(store.load().configuration.gain, 0.25);
    // The replacement leaves only config.json, with no temporary file beside it.
    EXPECT_EQ(entriesOf(folder.path()), std::vector<std::string>{"config.json"});
}

TEST(ConfigurationStore, SaveRefusesAnInvalidConfigurationWithoutTouchingAnything) {
    ScratchFolder folder;
    GuidingConfiguration invalid;
    invalid.minContrastRatio = 0.5;  // rule 27
    invalid.gain = 0;                // rule 2

    ConfigurationStore missing{StorageLocations(folder.path() / "new")};
    try {
        // Two rules are broken, yet the reported error is the one for gain, so a single error is
        // carried.
        missing.save(invalid);
        ADD_FAILURE() << "saved an invalid configuration";
    } catch (const InvalidConfigurationError& e) {
        EXPECT_EQ(e.error(), (ConfigError{"gain", "must satisfy 0 < g ≤ 1.0"}));
    }
    // Validation runs before any folder is created, so the missing base stays missing.
    EXPECT_FALSE(fs::exists(folder.path() / "new"));

    ConfigurationStore existing{StorageLocations(folder.path())};
    writeContent(existing.locations.configFile(), "previous");
    EXPECT_THROW(existing.save(invalid), InvalidConfigurationError);
    // An invalid save leaves an existing file untouched, even one that is not valid JSON.
    EXPECT_EQ(contentOf(existing.locations.configFile()), "previous");

    // Non-finite values can never be written as JSON: they are refused by validation.
    GuidingConfiguration infinite;
    infinite.maxPlausibleJump = std::numeric_limits<double>::infinity();
    EXPECT_THROW(existing.save(infinite), InvalidConfigurationError);
    EXPECT_EQ(contentOf(existing.locations.configFile()), "previous");
}

TEST(ConfigurationStore, AFailedWriteKeepsTheOldFileAndLeavesNoTemporaryFile) {
    ScratchFolder folder;
    // The file's place is taken by a folder that is not empty: the rename fails.
    ConfigurationStore store{StorageLocations(folder.path())};
    // A non-empty folder in config.json's place makes the final rename onto that path fail.
    fs::create_directories(store.locations.configFile() / "inside");
    EXPECT_THROW(store.save(GuidingConfiguration()), fs::filesystem_error);
    // After the throw, only the blocking folder remains, so the temporary file written before the
    // rename is gone.
    EXPECT_EQ(entriesOf(folder.path()), std::vector<std::string>{"config.json"});
    EXPECT_TRUE(fs::is_directory(store.locations.configFile()));

    // The storage folder cannot be created where a file is.
    writeContent(folder.path() / "plain", "x");
    ConfigurationStore blocked{StorageLocations(folder.path() / "plain" / "Tessarune")};
    // Creating the base fails because one of its parents is a regular file.
    EXPECT_THROW(blocked.save(GuidingConfiguration()), fs::filesystem_error);
    ConfigurationStore blockedBase{StorageLocations(folder.path() / "plain")};
    // Here the base itself is the file; save throws and the file keeps its "x".
    EXPECT_THROW(blockedBase.save(GuidingConfiguration()), fs::filesystem_error);
    EXPECT_EQ(contentOf(folder.path() / "plain"), "x");
}

TEST(ConfigurationStore, TheFileKeepsTheUsersPermissionsDefaults) {
    ScratchFolder folder;
    ConfigurationStore store{StorageLocations(folder.path())};
    // A mask of 022 turns a plain file's usual 0666 into 0644. The expected mode shows that save
    // neither tightens nor widens what the mask allows.
    const mode_t previous = ::umask(022);
    store.save(GuidingConfiguration());
    ::umask(previous);
    struct stat info{};
    ASSERT_EQ(::stat(store.locations.configFile().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
}
