// adlog-info --verify, run as a user would, on logs made by hand beside records whose checksums
// are what `xxhsum -H3` and `sha256sum` print for the same bytes.

#include "board/sample_word.h"
#include "tests/support/temp_directory.h"
#include "tests/tools/tool_process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using testsupport::ReadFileBytes;
using testsupport::WriteFileBytes;
using tooltest::TToolRun;

// ADLOG_INFO_PATH is a macro set outside this source, so the tests judge the built program by its
// exit status, standard output and standard error.
TToolRun RunInfo(const std::vector<std::string>& arguments) {
    return tooltest::RunProgram(ADLOG_INFO_PATH, arguments);
}

// 625 sweeps of 4 channels, 10000 bytes: place p of sweep s holds (4 s + p) * 3 counts at gain 1.
std::string RawLog() {
    // The fixed checksums below hold for exactly these bytes: another count, gain, channel order
    // or number of sweeps needs new checksums and new sizes in the expected messages.
    std::string bytes;
    for (uint32_t sweep = 0; sweep < 625; ++sweep) {
        for (uint32_t place = 0; place < 4; ++place) {
            // The largest count is (624 * 4 + 3) * 3 = 7497, so the cast loses nothing; more than
            // 2730 sweeps would pass the 32767 an int16_t holds.
            const uint32_t word =
                board::TSampleWord::Sample(board::ChannelAtPlace(place), 1,
                                           static_cast<int16_t>((sweep * 4 + place) * 3))
                    .Bits;
            // The word goes in as it lies in memory, so the checksums also depend on the host's
            // byte order.
            bytes.append(reinterpret_cast<const char*>(&word), 4);
        }
    }
    return bytes;
}

// Its pieces of 4096 bytes (two whole, one of 1808) and the whole.
const std::vector<std::string> RawPieces = {"bbc421495aaad08a", "997d35299ad4beef",
                                            "537fa868a69961d7"};
// Taken over all 10000 bytes at once, whatever the piece size, so a single changed byte shows both
// in its piece and here.
constexpr const char* RawSha256 =
    "12c348c3afad56951b39aef66b8357751551138fab3959cfb9bc62078178bf80";

// An all-channels CSV of 200 rows, 6023 bytes: pieces of 2048 hold lines 1-71, 71-139, 139-201.
std::string TextLog() {
    std::string text = "\"Row#\",\"Ch0\",\"Ch1\",\"Ch2\",\"Ch3\",\"Ch4\",\"Ch5\",\"Ch6\",\"Ch7\","
                       "\"Ch8\",\"Ch9\",\"ChA\",\"ChB\",\"ChC\",\"ChD\",\"ChE\",\"ChF\"\r\n";
    for (int row = 0; row < 200; ++row)
        text += std::to_string(row) + "," + std::to_string(row * 3) + "," +
                std::to_string(row * 5) + ",,,,,,," + std::to_string(-row) + ",,,,,,,\r\n";
    return text;
}

// Builds the record that is written beside a log as its name plus ".json". The log's name must be
// the one it is written under, since --verify refuses a record whose log_file names another log.
// The byte count is what the record claims, which a test may set against a log of another length.
json Record(const std::string& log, uint8_t format, uint64_t bytes, const json& checksums) {
    // A list of pairs that each begin with a string becomes a JSON object. The log_format value
    // needs its double braces for that: a single pair would become an array of two.
    return {{"schema", "adlog-run/1"}, {"state", "complete"},
            {"log_file", log},         {"log_format", {{"code", format}}},
            {"channels", 4},           {"bytes", bytes},
            {"checksums", checksums}};
}

// The sha256 is a json value so that nullptr can stand for the null in an interrupted run's
// record. The pieces may cover less than the log: two of 4096 bytes reach byte 8191 of 10000.
json Checksums(uint64_t pieceBytes, const std::vector<std::string>& pieces, const json& sha256) {
    return {{"piece_bytes", pieceBytes},
            {"piece_hash", "xxh3-64"},
            {"pieces", pieces},
            {"sha256", sha256}};
}

using AdlogInfoVerifyTest = testsupport::TempDirectoryTest;

// Each case starts from the same log, changes its bytes or its record, and compares the whole
// output, so an extra message fails it as a wrong one does. Status 0 is expected where everything
// matches; a log that cannot be checked in full gets 1, like one that differs.
TEST_F(AdlogInfoVerifyTest, NamesEveryPlaceWhereTheLogIsNotWhatItsRecordSays) {
    const std::string log = "run Raw.bin";
    const std::string raw = RawLog();
    // The ranges written into the expected messages hold for this length, so a changed generator
    // stops here and not in case after case.
    ASSERT_EQ(raw.size(), 10000u);
    const json checksums = Checksums(4096, RawPieces, RawSha256);
    struct TCase {
        const char* Name;
        std::function<void(std::string&)> Change; // of the log's bytes
        json Record;                              // null: none
        int ExitCode;
        std::string Output; // all of standard output, each line after "run Raw.bin: "
    };
    const json complete = Record(log, 1, 10000, checksums);
    // Copied before the key is erased, so that the other cases keep a record with checksums.
    json withoutChecksums = complete;
    withoutChecksums.erase("checksums");
    json ofAnotherLog = complete;
    ofAnotherLog["log_file"] = "other Raw.bin";
    // Byte 5000 lies in piece 5000 / 4096 = 1, bytes 4096 to 8191, which at 4 bytes a word are
    // words 1024 to 2047. Zeroing 4100 to 8299 reaches pieces 1 and 2, neighbours that share one
    // message. Cut to 9000 bytes, the log still holds pieces 0 and 1 whole, but piece 2 needs
    // bytes up to 9999. Six added bytes are 10000 to 10005, words 2500 and 2501, the last one
    // incomplete.
    const TCase cases[] = {
        {"clean",
         {},
         complete,
         0,
         "verified: 3 pieces of 4096 bytes match its run record, and its sha256 "
         "12c348c3afad56951b39aef66b8357751551138fab3959cfb9bc62078178bf80\n"},
        {"one flipped byte", [](std::string& bytes) { bytes[5000] ^= 0x10; }, complete, 1,
         "piece 1 differs: bytes 4096 to 8191 (words 1024 to 2047)\n"
         "its sha256 is 52d1e1c10fde524c5a76206d06653aec6e5669d2c48ebf0a3bde5a906376e4fd, its "
         "run record says 12c348c3afad56951b39aef66b8357751551138fab3959cfb9bc62078178bf80\n"
         "does not match its run record: 1 of 3 pieces differs, its sha256 differs\n"},
        {"zeroed stretch",
         [](std::string& bytes) { std::fill(bytes.begin() + 4100, bytes.begin() + 8300, '\0'); },
         complete, 1,
         "pieces 1 to 2 differ: bytes 4096 to 9999 (words 1024 to 2499)\n"
         "its sha256 is 4550938e9619778f9cf49319e6bcb630b485868f3806451816c634fa54b07feb, its "
         "run record says "
         "12c348c3afad56951b39aef66b8357751551138fab3959cfb9bc62078178bf80\n"
         "does not match its run record: 2 of 3 pieces differ, its sha256 differs\n"},
        {"truncated tail", [](std::string& bytes) { bytes.resize(9000); }, complete, 1,
         "the log is 9000 bytes, shorter than the 10000 its run record says; piece 2 cannot be "
         "verified: bytes 8192 to 9999 (words 2048 to 2499)\n"
         "does not match its run record: 1 piece cannot be verified, the log is shorter\n"},
        {"bytes beyond the record's", [](std::string& bytes) { bytes += "abcdef"; }, complete, 1,
         "the log is 10006 bytes, longer than the 10000 its run record says\n"
         "bytes 10000 to 10005 (words 2500 to 2501) are covered by no checksum of its run record\n"
         "does not match its run record: the log is longer\n"},
        // As --finish leaves it after a crash: whole pieces of the start, no whole-log hash.
        {"record of an interrupted run",
         {},
         Record(log, 1, 10000, Checksums(4096, {RawPieces[0], RawPieces[1]}, nullptr)),
         1,
         "bytes 8192 to 9999 (words 2048 to 2499) are covered by no checksum of its run record\n"
         "does not match its run record: part of the log is covered by no checksum\n"},
        // Its checksummed start whole, its end gone: nothing to compare, but shorter.
        {"record of an interrupted run, truncated", [](std::string& bytes) { bytes.resize(8192); },
         Record(log, 1, 10000, Checksums(4096, {RawPieces[0], RawPieces[1]}, nullptr)), 1,
         "the log is 8192 bytes, shorter than the 10000 its run record says\n"
         "does not match its run record: the log is shorter\n"},
        {"no record",
         {},
         nullptr,
         1,
         "no run record ('run Raw.bin.json'): nothing can be verified\n"},
        {"record of another log",
         {},
         ofAnotherLog,
         1,
         "its run record cannot be used (the run record of another log (other Raw.bin)): nothing "
         "can be verified\n"},
        {"record without checksums",
         {},
         withoutChecksums,
         1,
         "its run record has no checksums: nothing can be verified\n"},
        {"checksums of another hash",
         {},
         Record(log, 1, 10000,
                {{"piece_bytes", 4096},
                 {"piece_hash", "md5"},
                 {"pieces", RawPieces},
                 {"sha256", RawSha256}}),
         1,
         "its run record's checksums cannot be used: its piece_hash is not \"xxh3-64\"\n"},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Name);
        std::string bytes = raw;
        // An empty Change leaves the log as made; calling it would throw std::bad_function_call.
        if (test.Change)
            test.Change(bytes);
        WriteFileBytes(log, bytes);
        // Otherwise the case without a record would find the one the previous case wrote. Removing
        // a file that is not there is no error, so the first round passes too.
        std::filesystem::remove(log + ".json");
        if (!test.Record.is_null())
            WriteFileBytes(log + ".json", test.Record.dump());
        const TToolRun run = RunInfo({"--verify", log});
        EXPECT_EQ(run.ExitCode, test.ExitCode) << run.Errors;
        std::string expected;
        // Puts the log's name before each expected line. For "a\nbc\n" the pieces are 0 to 2 and 2
        // to 5. An Output must end with a newline: without one, find gives npos, npos + 1 is 0,
        // and the loop would start over for ever.
        for (std::size_t start = 0; start < test.Output.size();) {
            const std::size_t end = test.Output.find('\n', start) + 1;
            expected += log + ": " + test.Output.substr(start, end - start);
            start = end;
        }
        EXPECT_EQ(run.Output, expected);
        // What --verify finds is said on standard output even when the status is 1.
        EXPECT_EQ(run.Errors, "");
    }
}

// A text log's places are named in its lines as well (1 = the header; the last line ends
// the log).
TEST_F(AdlogInfoVerifyTest, ATextLogsPlacesAreItsLines) {
    const std::string log = "run All.csv";
    std::string text = TextLog();
    ASSERT_EQ(text.size(), 6023u);
    text[3000] = '7';
    text[5000] = '7';
    WriteFileBytes(log, text);
    WriteFileBytes(
        log + ".json",
        Record(log, 3, 6023,
               Checksums(2048, {"8fcd1065d46dcc42", "7b4ae278de83a459", "d05849f262ed91f2"},
                         "046d5ec5abe70289eca391acaa061c50a2de7c69da76ffb187851ac993317f04"))
            .dump());
    const TToolRun run = RunInfo({"--json", "--verify", log});
    EXPECT_EQ(run.ExitCode, 1);
    json result = json::parse(run.Output); // a missing key reads as null
    // The changed bytes lie in piece 1 (2048 to 4095) and piece 2 (4096 to 6022). As neighbours
    // they form one range, which runs from the line holding byte 2048 to the last line, not just
    // over the two damaged lines.
    EXPECT_EQ(result["differing"],
              json::parse(R"([{"first_piece":1,"last_piece":2,"first_byte":2048,"last_byte":6022,)"
                          R"("first_line":71,"last_line":201}])"));
    EXPECT_EQ(result["pieces_matching"], 1);
    EXPECT_EQ(result["verified"], false);
    EXPECT_EQ(result["ok"], false);
}

// One JSON object per file; a FIFO is named at once, never waited on; a folder is its logs.
TEST_F(AdlogInfoVerifyTest, OneObjectPerFileAndAFifoIsNotRead) {
    WriteFileBytes("good Raw.bin", RawLog());
    WriteFileBytes("good Raw.bin.json",
                   Record("good Raw.bin", 1, 10000, Checksums(4096, RawPieces, RawSha256)).dump());
    // A plain open of a FIFO for reading waits for a writer, and none comes here.
    ASSERT_EQ(::mkfifo("pipe Raw.bin", 0600), 0);
    const TToolRun run = RunInfo({"--json", "--verify", "good Raw.bin", "pipe Raw.bin"});
    EXPECT_EQ(run.ExitCode, 1);
    // The objects come one to a line in the order of the arguments. Parsing all that follows the
    // first newline as one value also shows that there is no third object, since json::parse
    // throws on further text.
    const std::size_t newline = run.Output.find('\n');
    ASSERT_NE(newline, std::string::npos) << run.Output;
    json good = json::parse(run.Output.substr(0, newline));
    json pipe = json::parse(run.Output.substr(newline + 1));
    EXPECT_EQ(good["verified"], true);
    EXPECT_EQ(good["sha256"], RawSha256);
    EXPECT_EQ(good["pieces"], 3);
    EXPECT_EQ(pipe["verified"], false);
    EXPECT_EQ(pipe["problem"], "not a regular file: a FIFO");

    // A folder stands for its logs: a copied folder is checked whole.
    std::filesystem::create_directory("copy");
    // The record's log_file holds the bare name without a folder, so the copied pair still belongs
    // together.
    std::filesystem::copy_file("good Raw.bin", "copy/good Raw.bin");
    std::filesystem::copy_file("good Raw.bin.json", "copy/good Raw.bin.json");
    const TToolRun folder = RunInfo({"--verify", "copy"});
    EXPECT_EQ(folder.ExitCode, 0) << folder.Errors;
    // The whole output is one line, so the record in the folder is not reported as a log of its
    // own. The name carries the folder as it was given.
    EXPECT_EQ(folder.Output,
              std::string("copy/good Raw.bin: verified: 3 pieces of 4096 bytes match "
                          "its run record, and its sha256 ") +
                  RawSha256 + "\n");
}

} // namespace
