// The command line and the batch runner are tested through the built program:
// its two streams, its exit status and the files it leaves.

#include <gtest/gtest.h>

#include "ChunkFiles.h"
#include "Main.h"
#include "TestFiles.h"
#include "TestSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#if defined (__linux__)
 #include <sys/sysmacros.h>
#endif
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace
{
    // What one run left behind: everything read from each stream, and the exit code. The code is
    // -1 when the run ended by a signal or its pipes could not be made.
    struct ProgramRun
    {
        std::string out;
        std::string err;
        int status = -1;
    };

    /** Longer than any run of the tests takes, even under the sanitizers: a run that
        outlasts it hangs, and is killed so that the test fails instead of waiting forever.
    */
    constexpr auto hangLimit = std::chrono::minutes (5);

    /** Runs the program with the given arguments, reading both streams to the end.
        Relative paths in the arguments are taken from workingDirectory when one is given.
        When standardOutput names a file, standard output goes there instead of being read.
    */
    ProgramRun runProgram (const std::vector<std::string>& args, const juce::File& workingDirectory = {},
                           const char* standardOutput = nullptr)
    {
        // Converted before fork, so the child only calls chdir on a plain string between fork and
        // exec. An empty string means the child stays in the current directory.
        const auto directory = workingDirectory.getFullPathName().toStdString();

        // One pipe for each stream. A read end sees end-of-file only after every write end is
        // closed, in both the child and the parent.
        int outPipe[2], errPipe[2];
        if (pipe (outPipe) != 0 || pipe (errPipe) != 0)
            return {};

        const pid_t pid = fork();
        // In the child, the streams are wired up and all four pipe ends are closed, so none stays
        // open inside the program. Then the directory changes and the program is executed.
        if (pid == 0)
        {
            // When a file is named, standard output goes to it. The output pipe's write end is
            // then closed without being used, so the parent reads end-of-file on it at once and
            // out stays empty.
            const auto outTarget = standardOutput != nullptr ? open (standardOutput, O_WRONLY) : outPipe[1];
            dup2 (outTarget, STDOUT_FILENO);
            dup2 (errPipe[1], STDERR_FILENO);
            close (outPipe[0]); close (outPipe[1]);
            close (errPipe[0]); close (errPipe[1]);

            // Status 126 marks a failed chdir and 127 a failed execv, so either shows up as the
            // run's status, apart from the program's own codes.
            if (! directory.empty() && chdir (directory.c_str()) != 0)
                _exit (126);

            std::vector<char*> argv;
            // argv[0] is the program's own path. The arguments follow, then the terminating null
            // that execv requires.
            argv.push_back (const_cast<char*> (VOXMENDER_PROGRAM));
            for (auto& a : args)
                argv.push_back (const_cast<char*> (a.c_str()));
            argv.push_back (nullptr);

            execv (VOXMENDER_PROGRAM, argv.data());
            _exit (127);
        }

        // The parent must close its write ends; otherwise the reads below would never see
        // end-of-file after the program exits.
        close (outPipe[1]);
        close (errPipe[1]);

        ProgramRun run;
        // Both streams are read together. Reading one to its end first could stall if the program
        // filled the other pipe's buffer and blocked on it.
        pollfd fds[2] = { { outPipe[0], POLLIN, 0 }, { errPipe[0], POLLIN, 0 } };
        std::string* sinks[2] = { &run.out, &run.err };
        // Counts the streams still open. Each read that returns zero or an error closes one, and
        // the loop ends when both are closed.
        int open = 2;
        const auto deadline = std::chrono::steady_clock::now() + hangLimit;

        while (open > 0)
        {
            // The time left is recomputed on each turn, so poll never waits past the deadline.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - std::chrono::steady_clock::now());

            // Past the deadline, the test is marked failed and the program killed. The loop ends,
            // and the waitpid below reaps the killed child, which leaves status at -1.
            if (left.count() <= 0)
            {
                ADD_FAILURE() << "the program hung";
                kill (pid, SIGKILL);
                break;
            }

            // poll's timeout is the remaining milliseconds. A negative return leaves the loop with
            // whatever has been read so far.
            if (poll (fds, 2, (int) left.count()) < 0)
                break;

            for (int i = 0; i < 2; ++i)
            {
                // A closed stream has fd -1, which poll ignores. A revents of 0 means nothing
                // happened on that stream during this turn.
                if (fds[i].fd < 0 || fds[i].revents == 0)
                    continue;

                char buffer[4096];
                // A hangup with no data left also wakes poll. read then returns 0, and the stream
                // is closed below.
                const auto n = read (fds[i].fd, buffer, sizeof (buffer));
                if (n > 0)
                {
                    sinks[i]->append (buffer, (size_t) n);
                }
                else
                {
                    close (fds[i].fd);
                    fds[i].fd = -1;
                    --open;
                }
            }
        }

        // Closes any read end still open after a hang or a poll error.
        for (const auto& fd : fds)
            if (fd.fd >= 0)
                close (fd.fd);

        int waitStatus = 0;
        // The child is reaped in every case, even after the kill above, so no zombie is left.
        waitpid (pid, &waitStatus, 0);
        // Only a normal exit yields a status; a signal, such as the kill on a hang, leaves -1.
        run.status = WIFEXITED (waitStatus) ? WEXITSTATUS (waitStatus) : -1;
        return run;
    }

    // The exact bytes --help must print, compared as a whole.
    const std::string usageText =
        "\n"
        "Voxmender Audio Engine (Batch CPU-Aware)\n"
        "\n"
        "Usage:\n"
        "  voxmender-audio-engine [options]\n"
        "\n"
        "IO Options:\n"
        "  --input <file>           Single input WAV file\n"
        "  --output <file>          Single output WAV file\n"
        "  --input-dir <dir>        Batch input directory\n"
        "  --output-dir <dir>       Batch output directory\n"
        "\n"
        "Audio Options:\n"
        "  --denoise <bool>         Enable AI noise reduction (default: true)\n"
        "  --compressor <bool>      Enable macro-dynamics compressor (default: true)\n"
        "  --eq <bool>              Enable corrective/enhancement EQ (default: true)\n"
        "  --voice-type <str>       'Male' or 'Female' (default: Male)\n"
        "  --target-lufs <float>    Target loudness (default: -14.0)\n"
        "\n"
        "System Options:\n"
        "  --deepfilter-path <path> Path to DeepFilterNet3 binary\n"
        "  --ffmpeg-path <path>     Path to FFmpeg binary\n"
        "  --help, -h               Show this help message\n"
        "\n";   // std::endl

    // The two lines printed for any command-line error. Example: errorLines ("x") is "ERROR:
    // x\nRun with --help for usage information.\n".
    std::string errorLines (const std::string& reason)
    {
        return "ERROR: " + reason + "\nRun with --help for usage information.\n";
    }

    // The error for any command line that lacks a complete input/output pair, empty values
    // included.
    const std::string incomplete = errorLines ("Must specify either --input/--output or --input-dir/--output-dir.");

    // One command line, with the complete expected contents of each stream and the expected exit
    // status.
    struct CliCase
    {
        const char* name;
        std::vector<std::string> args;
        std::string out;
        std::string err;
        int status;
    };

    // Command lines that end before any file is touched: the usage text or an error.
    const std::vector<CliCase> cliCases =
    {
        { "NoArguments",             {},                                                    "", incomplete, 1 },
        { "HelpAlone",               { "--help" },                                          usageText, "", 0 },
        { "ShortHelpAlone",          { "-h" },                                              usageText, "", 0 },
        { "HelpAfterValidOptions",   { "--input", "a.wav", "--output", "b.wav", "-h" },     usageText, "", 0 },
        { "HelpAfterPartialOptions", { "--input", "a.wav", "--help" },                      usageText, "", 0 },
        { "HelpAsAValueIncomplete",  { "--voice-type", "--help" },                          "", incomplete, 1 },
        { "WrongCaseName",           { "--Input", "a.wav", "--output", "b.wav" },           "", errorLines ("Unknown argument: --Input"), 1 },
        { "TrailingWord",            { "--input", "a.wav", "--output", "b.wav", "extra" },  "", errorLines ("Missing value for argument: extra"), 1 },
        { "UnknownLastWord",         { "--input", "a.wav", "--bogus" },                     "", errorLines ("Missing value for argument: --bogus"), 1 },
        { "KnownNameWithoutValue",   { "--input", "a.wav", "--output" },                    "", errorLines ("Missing value for argument: --output"), 1 },
        { "UnknownBeforeHelp",       { "--bogus", "x", "--help" },                          "", errorLines ("Unknown argument: --bogus"), 1 },
        { "FirstErrorWins",          { "--bogus", "x", "--other" },                         "", errorLines ("Unknown argument: --bogus"), 1 },
        { "EmptyInput",              { "--input", "", "--output", "b.wav" },                "", incomplete, 1 },
        { "EmptyOutputDir",          { "--input-dir", "in", "--output-dir", "" },           "", incomplete, 1 },
        { "OnlyInput",               { "--input", "a.wav" },                                "", incomplete, 1 },
        { "OnlyOutputDir",           { "--output-dir", "out" },                             "", incomplete, 1 },
        { "RepeatedOptionEmptied",   { "--input", "a.wav", "--output", "b.wav", "--input", "" }, "", incomplete, 1 },
        { "NonAsciiName",            { "--v\xc3\xb6ice", "x" },                             "", errorLines ("Unknown argument: --v\xc3\xb6ice"), 1 },
        { "NonAsciiMissingValue",    { "--input", "a", "\xe9\x9f\xb3\xf0\x9f\x8e\x99" },    "", errorLines ("Missing value for argument: \xe9\x9f\xb3\xf0\x9f\x8e\x99"), 1 },
    };

    // Lets GoogleTest show a failing case by its name instead of dumping the struct's bytes.
    void PrintTo (const CliCase& c, std::ostream* os) { *os << c.name; }

    class CommandLine : public ::testing::TestWithParam<CliCase> {};

    //==============================================================================
    /** A fresh directory for one test, removed with everything in it afterwards. */
    struct ScratchDirectory
    {
        // The directory is made on construction and removed with all its contents on destruction,
        // so each test starts empty and leaves nothing behind.
        ScratchDirectory()   { directory.createDirectory(); }
        ~ScratchDirectory()  { directory.deleteRecursively(); }

        // Joins a relative path decoded as UTF-8; for example, scratch / "in/a.wav" names a file
        // two levels below the directory.
        juce::File operator/ (const std::string& relativePath) const
        {
            return directory.getChildFile (juce::String::fromUTF8 (relativePath.c_str()));
        }

        // A unique name: the tests run as parallel processes, which could all pick the same free name.
        const juce::File directory = juce::File::getSpecialLocation (juce::File::tempDirectory)
                                         .getChildFile ("voxmender-main-test-" + juce::Uuid().toDashedString());
    };

    /** The lines the run logs before any job starts, for this machine. */
    std::string workerLines()
    {
        // Makes the same choice the program makes, from the same inputs, so the expected lines
        // match this machine rather than fixed numbers.
        const auto plan = chooseWorkerCount (std::thread::hardware_concurrency(), readProcessorBrand());
        // The topology line comes first, then the pool line, each ending in a newline.
        return plan.topologyLine.toStdString() + "\n"
             + "[System] Initializing ThreadPool with " + std::to_string (plan.workerCount) + " workers.\n";
    }

    const std::string noFilesLine = "[System] No files found to process.\n";

    // Example: summaryLine (2, 1) is {"status":"batch_complete","success":2,"failed":1} followed
    // by a newline. This is the one line a run writes to standard output.
    std::string summaryLine (int succeeded, int failed)
    {
        return "{\"status\":\"batch_complete\",\"success\":" + std::to_string (succeeded)
             + ",\"failed\":" + std::to_string (failed) + "}\n";
    }

    // Splits on newlines and drops them. A final newline adds no empty last line, but empty lines
    // in between are kept: "a\n\nb\n" gives "a", "", "b".
    std::vector<std::string> splitLines (const std::string& text)
    {
        std::vector<std::string> lines;
        size_t start = 0;

        // Each turn takes the text from start up to the next newline, then moves start just past
        // that newline.
        for (auto end = text.find ('\n'); end != std::string::npos; start = end + 1, end = text.find ('\n', start))
            lines.push_back (text.substr (start, end - start));

        // Keeps a last line that has no newline after it.
        if (start < text.size())
            lines.push_back (text.substr (start));

        return lines;
    }

    const std::string failureLineStart = "[Error] Failed processing ";

    /** The "[Error] Failed processing " lines, sorted: the order of parallel jobs is not fixed. */
    std::vector<std::string> failureLinesOf (const std::string& log)
    {
        std::vector<std::string> lines;

        for (const auto& line : splitLines (log))
            if (line.rfind (failureLineStart, 0) == 0)
                lines.push_back (line);

        std::sort (lines.begin(), lines.end());
        return lines;
    }

    /** The file names of the failure lines, sorted. */
    std::vector<std::string> namesOfFailedFiles (const std::string& log)
    {
        std::vector<std::string> names;

        for (const auto& line : failureLinesOf (log))
            names.push_back (line.substr (failureLineStart.size(), line.find (": ", failureLineStart.size()) - failureLineStart.size()));

        std::sort (names.begin(), names.end());
        return names;
    }

    /** The failure line of one file, with its reason. */
    std::string failureLine (const std::string& fileName, const std::string& reason)
    {
        // Built in the same shape failureLinesOf keeps, so the two can be compared directly.
        return failureLineStart + fileName + ": " + reason;
    }

    //==============================================================================
    // Command lines that run: they now reach the batch runner, whose summary and
    // status show what it made of them. The inputs named here do not exist.
    struct RunCase
    {
        const char* name;
        std::vector<std::string> args;
        std::string out;
        int status;
        // The bare file names expected in the failure lines, sorted the way namesOfFailedFiles
        // returns them.
        std::vector<std::string> failedFiles;
    };

    // None of the inputs named here exists, so each run fails its one file and ends with status 2.
    // In "RepeatedOptionFilled", the later --input replaces the empty one, so a.wav is what fails.
    // In "NonAsciiPaths", the failed name is only the input's last path part.
    const std::vector<RunCase> runCases =
    {
        { "SingleFile",           { "--input", "in.wav", "--output", "out/out.wav" },       summaryLine (0, 1), 2, { "in.wav" } },
        { "HelpAsAValue",         { "--voice-type", "--help", "--input", "a", "--output", "b" }, summaryLine (0, 1), 2, { "a" } },
        { "FileIntoDirectory",    { "--input", "a.wav", "--output-dir", "out" },            summaryLine (0, 1), 2, { "a.wav" } },
        { "RepeatedOptionFilled", { "--input", "", "--output", "b.wav", "--input", "a.wav" }, summaryLine (0, 1), 2, { "a.wav" } },
        { "BooleanSpellings",     { "--denoise", "TRUE", "--compressor", "yes", "--eq", "0", "--input", "a", "--output", "b" }, summaryLine (0, 1), 2, { "a" } },
        { "NumbersThatDoNotRead", { "--target-lufs", "-16,5", "--bypass-stage", "3x", "--input", "a", "--output", "b" }, summaryLine (0, 1), 2, { "a" } },
        { "NonAsciiPaths",        { "--input", "caf\xc3\xa9/\xe9\x9f\xb3.wav", "--output", "\xf0\x9f\x8e\x99/out.wav" }, summaryLine (0, 1), 2, { "\xe9\x9f\xb3.wav" } },
    };

    void PrintTo (const RunCase& c, std::ostream* os) { *os << c.name; }

    class RunningCommandLine : public ::testing::TestWithParam<RunCase> {};
}

TEST_P (CommandLine, StreamsAndStatusAreExact)
{
    const auto& c = GetParam();
    // No working directory is given, because these command lines end before any file is touched.
    const auto run = runProgram (c.args);

    EXPECT_EQ (run.out, c.out);
    EXPECT_EQ (run.err, c.err);
    EXPECT_EQ (run.status, c.status);
}

INSTANTIATE_TEST_SUITE_P (Cases, CommandLine, ::testing::ValuesIn (cliCases),
                          [] (const auto& info) { return std::string (info.param.name); });

TEST_P (RunningCommandLine, ReachesTheBatchRunner)
{
    const auto& c = GetParam();
    const ScratchDirectory scratch;
    // Runs from a fresh scratch directory, so relative paths resolve there and whatever the run
    // creates is removed afterwards.
    const auto run = runProgram (c.args, scratch.directory);

    EXPECT_EQ (run.out, c.out);
    EXPECT_EQ (run.status, c.status);
    // rfind at position 0 returning 0 means err begins with the worker lines.
    EXPECT_EQ (run.err.rfind (workerLines(), 0), 0u) << run.err;
    EXPECT_EQ (namesOfFailedFiles (run.err), c.failedFiles) << run.err;
}

INSTANTIATE_TEST_SUITE_P (Cases, RunningCommandLine, ::testing::ValuesIn (runCases),
                          [] (const auto& info) { return std::string (info.param.name); });

TEST (CommandLineUsage, IsTheDocumentedTwentyThreeLines)
{
    // --help alone must exit with 0; the checks after it are pointless without that, so ASSERT
    // stops the test there.
    const auto run = runProgram ({ "--help" });

    ASSERT_EQ (run.status, 0);
    // 828 bytes of text, then the newline of std::endl.
    EXPECT_EQ (run.out.size(), 829u);
    EXPECT_EQ (std::count (run.out.begin(), run.out.end(), '\n'), 24);
    // The size and line checks above give a short message on a mismatch; this one shows the full
    // difference.
    EXPECT_EQ (run.out, usageText);
}

//==============================================================================
namespace
{
    /** One second of speech-like sound; the seed makes every take's noise its own. */
    void writeTake (const juce::File& file, int seed, double sampleRate = 48000.0, int numChannels = 1)
    {
        // The parent folder is made first, so takes can go at any depth. The take holds (int)
        // sampleRate frames, which is one second at that rate.
        file.getParentDirectory().createDirectory();
        testing_support::writeWav (file, testing_support::makeSpeechLike (numChannels, (int) sampleRate, sampleRate, seed),
                                   sampleRate);
    }

    // What a fixture places at its path: a playable take, a text file, a directory or a FIFO.
    enum class Entry { take, notAudio, directory, fifo };

    struct Fixture
    {
        std::string path;
        Entry entry;
    };

    void makeFixtures (const ScratchDirectory& scratch, const std::vector<Fixture>& fixtures)
    {
        // The seed advances only for takes, so within one list each take gets its own seed: 1, 2,
        // 3 and so on.
        int seed = 1;

        for (const auto& fixture : fixtures)
        {
            const auto file = scratch / fixture.path;

            switch (fixture.entry)
            {
                case Entry::take:       writeTake (file, seed++); break;
                // A text file with a .wav name, for the reader to reject.
                case Entry::notAudio:   file.getParentDirectory().createDirectory();
                                        file.replaceWithText ("not audio"); break;
                case Entry::directory:  file.createDirectory(); break;
                case Entry::fifo:       file.getParentDirectory().createDirectory();
                                        // ASSERT inside this void helper returns from the helper
                                        // only. A failed mkfifo skips the remaining fixtures, and
                                        // the test goes on to its own checks.
                                        ASSERT_EQ (mkfifo (file.getFullPathName().toRawUTF8(), 0644), 0); break;
            }
        }
    }

    //==============================================================================
    struct BatchCase
    {
        const char* name;
        std::vector<Fixture> fixtures;
        std::vector<std::string> args;      // run from the scratch directory, noise reduction off
        std::string out;
        // 0 when every file succeeded or nothing was listed, and 2 when any file failed, as the
        // cases below show.
        int status;
        std::vector<std::string> failedFiles;
        std::vector<std::string> present;   // paths that exist after the run; "dir/" is a directory
        std::vector<std::string> absent;    // paths that do not
        std::vector<std::string> failureLines = {};   // when given, all of them; "@" is the scratch directory
    };

    // In the first case, only names ending in .wav in any letter case are listed. The .mp3 and the
    // directory named e.wav are skipped, but "._a.wav" is listed and fails as not audio, so the
    // result is 3 succeeded and 1 failed with status 2.
    const std::vector<BatchCase> batchCases =
    {
        { "ListingTakesWavFilesInAnyCaseOnly",
          { { "in/a.wav", Entry::take }, { "in/B.WAV", Entry::take }, { "in/c.Wav", Entry::take },
            { "in/d.mp3", Entry::take }, { "in/e.wav", Entry::directory }, { "in/._a.wav", Entry::notAudio } },
          { "--input-dir", "in", "--output-dir", "out" },
          summaryLine (3, 1), 2, { "._a.wav" },
          { "out/a.wav", "out/B.WAV", "out/c.Wav" }, { "out/d.mp3", "out/e.wav" } },

        { "AllSucceedIntoANewOutputDirectory",
          { { "in/Take1.WAV", Entry::take }, { "in/take2.wav", Entry::take }, { "in/take3.wav", Entry::take } },
          { "--input-dir", "in", "--output-dir", "new/out" },
          summaryLine (3, 0), 0, {},
          { "new/out/Take1.WAV", "new/out/take2.wav", "new/out/take3.wav" }, {} },

        { "OneOfThreeFails",
          { { "in/one.wav", Entry::take }, { "in/two.wav", Entry::notAudio }, { "in/three.wav", Entry::take } },
          { "--input-dir", "in", "--output-dir", "out" },
          summaryLine (2, 1), 2, { "two.wav" },
          { "out/one.wav", "out/three.wav" }, { "out/two.wav" } },

        { "SingleFileIntoOutputDirectory",
          { { "in/Take1.WAV", Entry::take }, { "out", Entry::directory } },
          { "--input", "in/Take1.WAV", "--output-dir", "out" },
          summaryLine (1, 0), 0, {},
          { "out/Take1.WAV" }, {} },

        { "SingleFileWithBothOutputsWritesIntoTheDirectory",
          { { "in/x.wav", Entry::take }, { "out", Entry::directory } },
          { "--input", "in/x.wav", "--output", "elsewhere/y.wav", "--output-dir", "out" },
          summaryLine (1, 0), 0, {},
          { "out/x.wav", "elsewhere" }, { "elsewhere/y.wav" } },

        { "InputDirectoryWinsOverInputFile",
          { { "in/a.wav", Entry::take }, { "lone/solo.wav", Entry::take } },
          { "--input-dir", "in", "--input", "lone/solo.wav", "--output-dir", "out" },
          summaryLine (1, 0), 0, {},
          { "out/a.wav" }, { "out/solo.wav" } },

        { "BatchWithBothOutputsWritesIntoTheDirectory",
          { { "in/a.wav", Entry::take }, { "in/b.wav", Entry::take } },
          { "--input-dir", "in", "--output-dir", "out", "--output", "x/y.wav" },
          summaryLine (2, 0), 0, {},
          { "out/a.wav", "out/b.wav" }, { "x" } },

        { "MissingSingleInput",
          {},
          { "--input", "nothere.wav", "--output", "out/o.wav" },
          summaryLine (0, 1), 2, { "nothere.wav" },
          { "out" }, { "out/o.wav" } },

        { "EmptyDirectory",
          { { "in", Entry::directory } },
          { "--input-dir", "in", "--output-dir", "out" },
          "", 0, {},
          { "out" }, {} },

        // Opening a FIFO waits for a writer that never comes.
        { "FifoAmongTakesFailsAloneAndGetsNothing",
          { { "in/a.wav", Entry::take }, { "in/f.wav", Entry::fifo }, { "in/b.wav", Entry::take } },
          { "--input-dir", "in", "--output-dir", "out" },
          summaryLine (2, 1), 2, { "f.wav" },
          { "out/a.wav", "out/b.wav" }, { "out/f.wav" },
          { failureLine ("f.wav", "Not a regular file: @/in/f.wav") } },

        { "FifoAsTheSingleInputGetsNothing",
          { { "in/f.wav", Entry::fifo } },
          { "--input", "in/f.wav", "--output", "out/f.wav" },
          summaryLine (0, 1), 2, { "f.wav" },
          { "out/" }, { "out/f.wav", "out/_stage0_prefiltered.wav" },
          { failureLine ("f.wav", "Not a regular file: @/in/f.wav") } },

        { "DirectoryAsTheSingleInput",
          { { "in/d.wav", Entry::directory } },
          { "--input", "in/d.wav", "--output", "out/d.wav" },
          summaryLine (0, 1), 2, { "d.wav" },
          { "in/d.wav/" }, { "out/d.wav" },
          { failureLine ("d.wav", "Not a regular file: @/in/d.wav") } },

        { "OutputThatIsAnEmptyDirectoryStaysOne",
          { { "in/a.wav", Entry::take }, { "mastered", Entry::directory } },
          { "--input", "in/a.wav", "--output", "mastered" },
          summaryLine (0, 1), 2, { "a.wav" },
          { "mastered/" }, {},
          { failureLine ("a.wav", "Failed to create output file: @/mastered") } },

        { "OutputInTheDirectoryThatIsADirectoryStaysOne",
          { { "in/a.wav", Entry::take }, { "in/b.wav", Entry::take }, { "out/a.wav", Entry::directory } },
          { "--input-dir", "in", "--output-dir", "out" },
          summaryLine (1, 1), 2, { "a.wav" },
          { "out/a.wav/", "out/b.wav" }, {},
          { failureLine ("a.wav", "Failed to create output file: @/out/a.wav") } },
    };

    /** The lines with "@" standing for the directory. */
    std::vector<std::string> placedIn (const juce::File& directory, std::vector<std::string> lines)
    {
        // Example: with the scratch directory at /tmp/s, "@/in/f.wav" becomes "/tmp/s/in/f.wav".
        // The search resumes just after the inserted path, so an "@" inside that path is never
        // replaced again.
        const auto path = directory.getFullPathName().toStdString();

        for (auto& line : lines)
            for (auto at = line.find ('@'); at != std::string::npos; at = line.find ('@', at + path.size()))
                line.replace (at, 1, path);

        // Sorted, to compare equal to failureLinesOf, which sorts as well.
        std::sort (lines.begin(), lines.end());
        return lines;
    }

    void PrintTo (const BatchCase& c, std::ostream* os) { *os << c.name; }

    class BatchRun : public ::testing::TestWithParam<BatchCase> {};
}

TEST_P (BatchRun, ListsNamesCountsAndEnds)
{
    const auto& c = GetParam();
    const ScratchDirectory scratch;
    // The fixtures exist before the run and are made fresh for each case.
    makeFixtures (scratch, c.fixtures);

    auto args = c.args;
    // Noise reduction is off in every case, so no denoiser program is needed and the outcome
    // depends only on listing and file handling.
    args.insert (args.end(), { "--denoise", "false" });
    const auto run = runProgram (args, scratch.directory);

    // An empty expected out, as in "EmptyDirectory", means the run printed no summary at all, and
    // the error stream check below then covers the whole log.
    EXPECT_EQ (run.out, c.out);
    EXPECT_EQ (run.status, c.status);
    // Compares sorted names, so the order in which parallel jobs finished does not matter.
    EXPECT_EQ (namesOfFailedFiles (run.err), c.failedFiles) << run.err;

    // The worker lines come before anything a job logs; with nothing to do, the notice follows alone.
    if (c.out.empty())
        EXPECT_EQ (run.err, workerLines() + noFilesLine);
    else
        EXPECT_EQ (run.err.rfind (workerLines(), 0), 0u) << run.err;

    if (! c.failureLines.empty())
    {
        // Only cases that give failure lines check them in full, with "@" replaced by the scratch
        // path and both sides sorted.
        EXPECT_EQ (failureLinesOf (run.err), placedIn (scratch.directory, c.failureLines));
    }

    // A trailing "/" requires a directory; otherwise any kind of entry will do. For example,
    // "out/a.wav/" in the last case shows the directory in the way was not replaced by a file.
    for (const auto& path : c.present)
        EXPECT_TRUE (path.back() == '/' ? (scratch / path).isDirectory() : (scratch / path).exists()) << path;

    // An absent path must not exist in any form, neither as a file nor as a directory.
    for (const auto& path : c.absent)
        EXPECT_FALSE ((scratch / path).exists()) << path;

    // Whatever happened to a file, its work is cleared away.
    for (const auto& entry : testing_support::listTree (scratch.directory))
        EXPECT_FALSE (entry.contains ("_pipeline_work_")) << entry;
}

INSTANTIATE_TEST_SUITE_P (Cases, BatchRun, ::testing::ValuesIn (batchCases),
                          [] (const auto& info) { return std::string (info.param.name); });

//==============================================================================
namespace
{
    // The ASCII rule of 40 "=" signs; the line after it draws the same length with a multi-byte
    // UTF-8 character repeated 40 times.
    const std::string ruleLine (40, '=');
    const std::string doubleRuleLine = juce::String::repeatedString (juce::String::fromUTF8 ("\xe2\x95\x90"), 40).toStdString();

    /** A line of the log that holds the start of a second message, or the empty line
        that two messages leave when their newlines come after both texts.
    */
    bool isTwoLinesRunTogether (const std::string& line)
    {
        // An empty line counts as two messages run together, since a log of whole lines is
        // expected to have none.
        if (line.empty())
            return true;

        // A rule alone on its line is one whole message.
        if (line == ruleLine || line == doubleRuleLine)
            return false;

        // Searching from index 1 lets a line begin with its own tag. A tag found anywhere after
        // that means a second message started in the middle of the line.
        for (const auto* tag : { "[System] ", "[Error] ", "[SubprocessRunner] ", "[NoiseReducer", "[AudioPipeline",
                                 "[AutoMap] ", "[GainStaging] ", "[AudioAnalyzer" })
            if (line.find (tag, 1) != std::string::npos)
                return true;

        // A rule inside a longer line also shows two messages that were joined.
        return line.find (ruleLine) != std::string::npos || line.find (doubleRuleLine) != std::string::npos;
    }
}

TEST (ParallelBatch, SixteenFilesAtOnceMatchOneAtATime)
{
    const auto ffmpeg = testing_support::findFFmpeg().toStdString();
    // The test cannot run without FFmpeg, so it stops here with the reason instead of failing
    // later in an unclear way.
    ASSERT_FALSE (ffmpeg.empty()) << "FFmpeg is needed for this test and was not found";

    const ScratchDirectory scratch;
    // Sixteen takes give the parallel run many jobs at once.
    constexpr int numTakes = 16;
    std::vector<std::string> names;

    // Half the takes are not at the denoiser's rate, so FFmpeg runs for them as well.
    for (int i = 0; i < numTakes; ++i)
    {
        names.push_back ("take" + std::to_string (i) + ".wav");
        // Even takes are at 48000 Hz and odd ones at 44100 Hz. The channel count 1 + i % 3 / 2
        // evaluates as 1 + ((i % 3) / 2), so i = 2 gives 2 channels and i = 3 gives 1. Seeds i + 1
        // keep every take distinct.
        writeTake (scratch / ("in/" + names.back()), i + 1, i % 2 == 0 ? 48000.0 : 44100.0, 1 + i % 3 / 2);
    }

    // VOXMENDER_STANDIN is the program run as the denoiser, and the FFmpeg found above does the
    // resampling.
    const std::vector<std::string> tools { "--deepfilter-path", VOXMENDER_STANDIN, "--ffmpeg-path", ffmpeg };

    auto batchArgs = std::vector<std::string> { "--input-dir", "in", "--output-dir", "batch" };
    batchArgs.insert (batchArgs.end(), tools.begin(), tools.end());
    const auto batch = runProgram (batchArgs, scratch.directory);

    // A failed batch makes the comparisons below meaningless, so the test stops and shows the log.
    ASSERT_EQ (batch.status, 0) << batch.err;
    EXPECT_EQ (batch.out, summaryLine (numTakes, 0));

    // Every line of the parallel log must hold exactly one message.
    for (const auto& line : splitLines (batch.err))
        EXPECT_FALSE (isTwoLinesRunTogether (line)) << line;

    for (const auto& name : names)
    {
        // Each take is mastered again alone into "single" with the same tools. Matching bytes then
        // show that the jobs of the parallel run did not affect one another.
        auto args = std::vector<std::string> { "--input", "in/" + name, "--output", "single/" + name };
        args.insert (args.end(), tools.begin(), tools.end());
        const auto single = runProgram (args, scratch.directory);
        ASSERT_EQ (single.status, 0) << single.err;

        // The name minus its four-character ".wav" plus "_asr_feed.wav"; for example, take3.wav
        // gives take3_asr_feed.wav.
        const auto feed = name.substr (0, name.size() - 4) + "_asr_feed.wav";

        for (const auto& file : { name, feed })
        {
            // ASSERT keeps hasIdenticalContentTo from running on a missing file and stops the test
            // at the first one.
            ASSERT_TRUE ((scratch / ("batch/" + file)).existsAsFile()) << file;
            EXPECT_TRUE ((scratch / ("batch/" + file)).hasIdenticalContentTo (scratch / ("single/" + file))) << file;
        }
    }
}

TEST (ParallelBatch, EachDenoiserGetsOnlyTheStandardStreams)
{
    // While one job's denoiser starts, the other jobs have their own files open.
    const auto ffmpeg = testing_support::findFFmpeg().toStdString();
    ASSERT_FALSE (ffmpeg.empty()) << "FFmpeg is needed for this test and was not found";

    const ScratchDirectory scratch;
    constexpr int numTakes = 8;

    for (int i = 0; i < numTakes; ++i)
        writeTake (scratch / ("in/take" + std::to_string (i) + ".wav"), i + 1, i % 2 == 0 ? 48000.0 : 44100.0, 1);

    // The variable is set only while mode lives. The child inherits it through fork and execv, and
    // in this mode each denoiser run lists its own open descriptors in the log.
    const testing_support::ScopedEnvironment mode ("VOXMENDER_STANDIN_MODE", "fds");
    const auto batch = runProgram ({ "--input-dir", "in", "--output-dir", "out",
                                     "--deepfilter-path", VOXMENDER_STANDIN, "--ffmpeg-path", ffmpeg },
                                   scratch.directory);
    ASSERT_EQ (batch.status, 0) << batch.err;

    std::vector<std::string> listings;

    for (const auto& line : splitLines (batch.err))
        if (line.find ("open descriptors:") != std::string::npos)
            listings.push_back (line);

    // Eight takes give eight denoiser runs. Each must list only descriptors 0, 1 and 2, so no file
    // another job had open reached it.
    EXPECT_EQ (listings, std::vector<std::string> (numTakes, "[SubprocessRunner] Output: open descriptors: 0 1 2"));
}

//==============================================================================
namespace
{
    // The line that must end the error stream when the summary cannot be written.
    const std::string summaryNotWrittenLine = "[System] ERROR: Failed to write the summary line to standard output\n";

    // The size check comes first, so the compare offset text.size() - end.size() cannot wrap below
    // zero.
    bool endsWith (const std::string& text, const std::string& end)
    {
        return text.size() >= end.size() && text.compare (text.size() - end.size(), end.size(), end) == 0;
    }
}

TEST (Summary, ThatCannotBeWrittenIsReportedAndEndsWithStatus3)
{
    // Every write to /dev/full fails, which makes writing the summary line fail.
    if (! juce::File ("/dev/full").exists())
        GTEST_SKIP() << "this system has no /dev/full (macOS has none) to stand for a full disk";

    struct Case { const char* name; std::vector<Fixture> fixtures; std::vector<std::string> args; int status; };

    // A failed summary write ends the run with status 3, whether or not a file failed. With
    // nothing listed, no summary is written and nothing fails to be written, so status stays 0.
    const Case cases[] = {
        { "every file succeeded", { { "in/a.wav", Entry::take } },    { "--input", "in/a.wav", "--output", "out/a.wav" }, 3 },
        { "a file failed",        {},                                 { "--input", "nothere.wav", "--output", "out/o.wav" }, 3 },
        { "no files: no summary", { { "in", Entry::directory } },     { "--input-dir", "in", "--output-dir", "out" }, 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const ScratchDirectory scratch;
        makeFixtures (scratch, c.fixtures);

        auto args = c.args;
        args.insert (args.end(), { "--denoise", "false" });
        // Standard output goes to /dev/full; the error stream is still read through its pipe.
        const auto run = runProgram (args, scratch.directory, "/dev/full");

        EXPECT_EQ (run.status, c.status);
        // The notice must end the error stream exactly when the status is 3, and be missing
        // otherwise.
        EXPECT_EQ (endsWith (run.err, summaryNotWrittenLine), c.status == 3) << run.err;
    }
}

//==============================================================================
namespace
{
    /** A 16-bit PCM WAV file of any channel count, written byte by byte: JUCE's writer cannot
        make the files with too many channels that these tests need. The byte-rate and
        block-align fields keep what fits in them, as they do in a file whose count overflows them.
    */
    void writeWavOfChannels (const juce::File& file, int numChannels, int numFrames, bool extensible = false)
    {
        constexpr int sampleRate = 48000;
        constexpr juce::uint8 pcmSubFormat[16] = { 1, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xaa, 0, 0x38, 0x9b, 0x71 };
        // 64-bit, so large channel counts cannot overflow. At 65535 channels, a frame is 131070
        // bytes.
        const auto bytesPerFrame = (juce::int64) numChannels * 2;
        const auto dataBytes = bytesPerFrame * numFrames;
        // The fmt chunk body is 16 bytes for plain PCM, or 40 when the extensible block follows.
        const int formatSize = extensible ? 40 : 16;

        juce::MemoryOutputStream wav;
        // RIFF size = 4 for "WAVE" + 8 for the fmt header + formatSize + 8 for the data header +
        // the data. For example, 2 channels of 100 plain frames give 20 + 16 + 400 = 436.
        wav.write ("RIFF", 4);  wav.writeInt ((int) (20 + formatSize + dataBytes));  wav.write ("WAVE", 4);
        wav.write ("fmt ", 4);  wav.writeInt (formatSize);
        // Format tag 1 is plain PCM; 0xfffe marks the extensible layout.
        wav.writeShort ((short) (extensible ? 0xfffe : 1));
        wav.writeShort ((short) numChannels);
        wav.writeInt (sampleRate);
        // Truncated to 32 bits: at 65535 channels, 48000 × 131070 = 6291360000 keeps 1996392704.
        // The block-align short on the next line keeps 65534 of 131070.
        wav.writeInt ((int) (juce::uint32) (sampleRate * bytesPerFrame));
        wav.writeShort ((short) bytesPerFrame);
        wav.writeShort (16);

        if (extensible)
        {
            // No speaker positions: every channel is a discrete one.
            wav.writeShort (22);  wav.writeShort (16);  wav.writeInt (0);
            wav.write (pcmSubFormat, sizeof (pcmSubFormat));
        }

        wav.write ("data", 4);  wav.writeInt ((int) dataBytes);

        // Seeded with the channel count, so the same file is written identically every time.
        juce::Random random (numChannels);

        // Interleaved 16-bit samples, frame after frame, kept well below full scale.
        for (juce::int64 i = 0; i < numFrames * (juce::int64) numChannels; ++i)
            wav.writeShort ((short) random.nextInt ({ -8000, 8000 }));

        file.getParentDirectory().createDirectory();
        // ASSERT returns from this helper only; the calling test goes on and fails later on the
        // missing file.
        ASSERT_TRUE (file.replaceWithData (wav.getData(), wav.getDataSize())) << file.getFullPathName();
    }

    std::string tooManyChannels (int numChannels, const juce::File& file)
    {
        // Example: 129 and in/c129.wav give "Too many channels to process (129 channels, at most
        // 128): " followed by the file's full path.
        return "Too many channels to process (" + std::to_string (numChannels) + " channels, at most 128): "
             + file.getFullPathName().toStdString();
    }

    // The first entry adds nothing; the second turns off compressor and EQ. The traces call them
    // the stage road and the copy road.
    const std::vector<std::vector<std::string>> bothRoads { {}, { "--compressor", "false", "--eq", "false" } };
}

// From 129 channels on JUCE's WAV writer reads channel types outside their range, and past
// 256 it overruns its table of channel pointers: such a file must fail before it is written,
// alone, on both roads. 128 channels are written soundly.
TEST (ManyChannels, ARecordingOverTheLimitFailsAloneAndTheBatchGoesOn)
{
    const ScratchDirectory scratch;
    writeTake (scratch / "in/good1.wav", 1);
    writeTake (scratch / "in/good2.wav", 2, 44100.0, 2);
    // 4800 frames is a tenth of a second at 48000 Hz.
    writeWavOfChannels (scratch / "in/c128.wav", 128, 4800);
    writeWavOfChannels (scratch / "in/c129.wav", 129, 4800);
    // Two frames keep the file small: 65535 × 2 × 2 = 262140 data bytes.
    writeWavOfChannels (scratch / "in/c65535.wav", 65535, 2);   // its byte rate and block align overflow

    for (size_t road = 0; road < bothRoads.size(); ++road)
    {
        SCOPED_TRACE (road == 0 ? "stage road" : "copy road");
        // Each road gets its own output folder, so the second run cannot find the first one's
        // masters.
        const auto batchDir = "batch" + std::to_string (road);

        auto args = std::vector<std::string> { "--input-dir", "in", "--output-dir", batchDir, "--denoise", "false" };
        args.insert (args.end(), bothRoads[road].begin(), bothRoads[road].end());
        const auto batch = runProgram (args, scratch.directory);

        EXPECT_EQ (batch.status, 2);
        // good1, good2 and c128 succeed; c129 and c65535 are refused.
        EXPECT_EQ (batch.out, summaryLine (3, 2));
        EXPECT_EQ (failureLinesOf (batch.err), (std::vector<std::string> {
                       failureLine ("c129.wav", tooManyChannels (129, scratch / "in/c129.wav")),
                       failureLine ("c65535.wav", tooManyChannels (65535, scratch / "in/c65535.wav")) })) << batch.err;
        EXPECT_FALSE ((scratch / (batchDir + "/c129.wav")).exists());
        EXPECT_FALSE ((scratch / (batchDir + "/c65535.wav")).exists());

        // Each surviving take, mastered alone, must match its batch master byte for byte, so the
        // refused files had no effect on the others.
        for (const std::string name : { "good1.wav", "good2.wav", "c128.wav" })
        {
            auto alone = std::vector<std::string> { "--input", "in/" + name, "--output", "alone" + std::to_string (road) + "/" + name,
                                                    "--denoise", "false" };
            alone.insert (alone.end(), bothRoads[road].begin(), bothRoads[road].end());
            ASSERT_EQ (runProgram (alone, scratch.directory).status, 0) << name;

            EXPECT_TRUE ((scratch / (batchDir + "/" + name)).hasIdenticalContentTo (scratch / ("alone" + std::to_string (road) + "/" + name)))
                << name;
        }

        // The 128-channel master keeps every channel and all 4800 frames.
        const auto mastered = testing_support::readWav (scratch / (batchDir + "/c128.wav"));
        EXPECT_EQ (mastered.buffer.getNumChannels(), 128);
        EXPECT_EQ (mastered.buffer.getNumSamples(), 4800);
    }
}

TEST (ManyChannels, ASingleInputOverTheLimitIsRefusedBeforeItIsMeasured)
{
    const ScratchDirectory scratch;

    // An extensible header of more than 192 discrete channels once tripped a check inside
    // JUCE's reader before the refusal.
    for (const auto& [numChannels, extensible] : { std::pair { 129, false }, { 300, false }, { 300, true }, { 1024, false }, { 65535, false } })
    {
        // "x" marks the extensible header, so c300.wav and x300.wav are separate files.
        const auto name = (extensible ? "x" : "c") + std::to_string (numChannels) + ".wav";
        // Above 1024 channels only 2 frames are written, as for c65535 above; the others get 100.
        writeWavOfChannels (scratch / ("in/" + name), numChannels, numChannels > 1024 ? 2 : 100, extensible);

        for (size_t road = 0; road < bothRoads.size(); ++road)
        {
            SCOPED_TRACE (name + (road == 0 ? ", stage road" : ", copy road"));
            const auto outDir = scratch / ("out" + std::to_string (road));

            // An absolute output path inside outDir, so outDir alone shows whether anything was
            // written.
            auto args = std::vector<std::string> { "--input", "in/" + name, "--output", outDir.getChildFile (name).getFullPathName().toStdString() };
            args.insert (args.end(), bothRoads[road].begin(), bothRoads[road].end());
            const auto run = runProgram (args, scratch.directory);

            // 2 marks a run in which a file failed; the failure line then names the channel limit.
            EXPECT_EQ (run.status, 2);
            EXPECT_EQ (failureLinesOf (run.err), std::vector<std::string> { failureLine (name, tooManyChannels (numChannels, scratch / ("in/" + name))) });
            EXPECT_EQ (run.err.find ("[AudioAnalyzer]"), std::string::npos) << "measured before it was refused";
            EXPECT_TRUE (testing_support::listTree (outDir).isEmpty()) << "something was written for it";
        }
    }
}

//==============================================================================
namespace
{
    /** A float take of speech-like sound with samples that are not numbers, or only such samples. */
    void writePoisonedTake (const juce::File& file, bool everySample)
    {
        // One second of mono sound at 48000 Hz.
        auto speech = testing_support::makeSpeechLike (1, 48000, 48000.0);

        // allnan gets NaN in every sample; the three samples set below are then non-finite in both
        // files.
        if (everySample)
            for (int i = 0; i < speech.getNumSamples(); ++i)
                speech.setSample (0, i, std::numeric_limits<float>::quiet_NaN());

        // Three non-finite samples in an otherwise finite take; the log counts them as "(3
        // samples)".
        speech.setSample (0, 4000, std::numeric_limits<float>::quiet_NaN());
        speech.setSample (0, 5000, std::numeric_limits<float>::infinity());
        speech.setSample (0, 6000, -std::numeric_limits<float>::infinity());

        file.getParentDirectory().createDirectory();
        // Written with 32 bits, so the non-finite values survive in the file.
        testing_support::writeWav (file, speech, 48000.0, 32);
    }

    const std::string nonFiniteReason = "Invalid non-finite audio after File Load";

    std::string unsupportedRate (const char* rate)
    {
        // Example: unsupportedRate ("7999") is "Sample rate not supported: 7999 Hz (8000 to 384000
        // Hz)".
        return std::string ("Sample rate not supported: ") + rate + " Hz (8000 to 384000 Hz)";
    }
}

// A take the chain cannot serve, by its samples or by its rate, fails before anything is
// measured or written for it, on both roads, and the takes beside it go on as usual.
TEST (UnservableTakes, FailAloneBeforeAnythingIsMeasuredOrWritten)
{
    const ScratchDirectory scratch;
    writeTake (scratch / "in/good.wav", 1);
    // The takes at 8000 and 384000 Hz sit exactly on the accepted bounds; the next two sit one
    // hertz outside them.
    writeTake (scratch / "in/r8000.wav", 2, 8000.0);
    writeTake (scratch / "in/r384000.wav", 3, 384000.0);
    writeTake (scratch / "in/r7999.wav", 4, 7999.0);
    writeTake (scratch / "in/r384001.wav", 5, 384001.0);
    writePoisonedTake (scratch / "in/poisoned.wav", false);
    writePoisonedTake (scratch / "in/allnan.wav", true);

    // Sorted as failureLinesOf sorts: "r384001" comes before "r7999" because '3' sorts before '7'.
    const std::vector<std::string> refused {
        failureLine ("allnan.wav", nonFiniteReason),
        failureLine ("poisoned.wav", nonFiniteReason),
        failureLine ("r384001.wav", unsupportedRate ("384001")),
        failureLine ("r7999.wav", unsupportedRate ("7999")),
    };

    for (size_t road = 0; road < bothRoads.size(); ++road)
    {
        SCOPED_TRACE (road == 0 ? "stage road" : "copy road");
        const auto batchDir = "batch" + std::to_string (road);

        auto args = std::vector<std::string> { "--input-dir", "in", "--output-dir", batchDir,
                                               "--deepfilter-path", VOXMENDER_STANDIN,
                                               "--ffmpeg-path", testing_support::findFFmpeg().toStdString() };
        args.insert (args.end(), bothRoads[road].begin(), bothRoads[road].end());
        const auto batch = runProgram (args, scratch.directory);

        EXPECT_EQ (batch.status, 2);
        // good, r8000 and r384000 succeed; the two poisoned takes and the two out-of-range rates
        // fail.
        EXPECT_EQ (batch.out, summaryLine (3, 4));
        EXPECT_EQ (failureLinesOf (batch.err), refused) << batch.err;
        EXPECT_NE (batch.err.find ("[AudioPipeline] ERROR: " + nonFiniteReason + " (3 samples)\n"), std::string::npos);
        // The all-NaN take is counted at all 48000 of its samples, the poisoned one at its 3.
        EXPECT_NE (batch.err.find ("[AudioPipeline] ERROR: " + nonFiniteReason + " (48000 samples)\n"), std::string::npos);

        for (const auto rate : { 48000.0, 8000.0, 384000.0 })
        {
            // (int) rate gives the names r8000 and r384000, matching the files written above.
            const auto name = rate == 48000.0 ? std::string ("good") : "r" + std::to_string ((int) rate);
            const auto mastered = testing_support::readWav (scratch / (batchDir + "/" + name + ".wav"));
            EXPECT_EQ (mastered.sampleRate, rate) << name;
            // A one-second take holds as many frames as its rate, so the master kept both length
            // and rate.
            EXPECT_EQ (mastered.buffer.getNumSamples(), (int) rate) << name;
        }

        for (const std::string name : { "allnan", "poisoned", "r384001", "r7999" })
        {
            SCOPED_TRACE (name);
            EXPECT_FALSE ((scratch / (batchDir + "/" + name + ".wav")).exists());
            EXPECT_FALSE ((scratch / (batchDir + "/" + name + "_asr_feed.wav")).exists());

            // Alone, nothing at all is written for it, and nothing is measured.
            const auto outDir = scratch / ("alone" + std::to_string (road) + "/" + name);
            auto alone = std::vector<std::string> { "--input", "in/" + name + ".wav",
                                                    "--output", outDir.getChildFile (name + ".wav").getFullPathName().toStdString(),
                                                    "--deepfilter-path", VOXMENDER_STANDIN };
            alone.insert (alone.end(), bothRoads[road].begin(), bothRoads[road].end());
            // The refused take runs alone, with an output inside its own folder, so any file
            // written for it would show up there.
            const auto run = runProgram (alone, scratch.directory);

            EXPECT_EQ (run.status, 2);
            EXPECT_EQ (run.err.find ("[AudioAnalyzer]"), std::string::npos) << "measured before it was refused";
            EXPECT_TRUE (testing_support::listTree (outDir).isEmpty()) << "something was written for it";
        }
    }
}

//==============================================================================
namespace
{
    void writeBytes (const juce::File& file, const juce::MemoryBlock& bytes)
    {
        file.getParentDirectory().createDirectory();
        // ASSERT returns from this helper only; the test then fails on the missing input.
        ASSERT_TRUE (file.replaceWithData (bytes.getData(), bytes.getSize())) << file.getFullPathName();
    }

    /** Files the readers once crashed on, hung on or read as audio they do not hold, and files
        they once read as empty; all small.
    */
    void writeDamagedTakes (const ScratchDirectory& scratch)
    {
        using namespace testing_support;
        // Half a second at 48000 Hz.
        constexpr int numFrames = 24000;
        const auto tone = makeTone16 (numFrames, false);
        const auto format = makeFmt (1, 1, 48000, 16);

        // bext.wav and bits12.wav must fail. ixml.wav and datafirst.wav must master to full
        // length. zerobits.aiff is run alone below.
        writeTake (scratch / "in/good.wav", 1);
        writeBytes (scratch / "in/bext.wav", makeChunkFile ("RIFF", "WAVE", { { "bext", filledWith (1500, 'b'), 3ll << 30 },
                                                                              { "fmt ", format }, { "data", tone } }));
        writeBytes (scratch / "in/bits12.wav", makeChunkFile ("RIFF", "WAVE", { { "fmt ", makeFmt (1, 1, 48000, 12) }, { "data", tone } }));
        writeBytes (scratch / "in/ixml.wav", makeChunkFile ("RIFF", "WAVE", { { "fmt ", format }, { "iXML", textBytes ("<BWFXML><A><B x=\"") },
                                                                              { "data", tone } }));
        writeBytes (scratch / "in/datafirst.wav", makeChunkFile ("RIFF", "WAVE", { { "data", tone }, { "fmt ", format } }));
        writeBytes (scratch / "in/zerobits.aiff", makeChunkFile ("FORM", "AIFF", { { "COMM", makeComm (1, 100, 0) } }));
    }
}

// A damaged file fails alone, with a reason naming it, on both roads and with noise
// reduction on; foreign metadata and a legal chunk order are no damage.
TEST (DamagedFiles, EachFailsAloneAndTheBatchGoesOn)
{
    const ScratchDirectory scratch;
    writeDamagedTakes (scratch);

    // Setup 1 turns every stage off. The first two also turn noise reduction off, and the third
    // denoises with VOXMENDER_STANDIN.
    const std::vector<std::vector<std::string>> setups {
        { "--denoise", "false" },
        { "--denoise", "false", "--compressor", "false", "--eq", "false" },
        { "--deepfilter-path", VOXMENDER_STANDIN },
    };

    for (size_t setup = 0; setup < setups.size(); ++setup)
    {
        SCOPED_TRACE (setup);
        const auto outDir = "out" + std::to_string (setup);
        // With every stage off, the read failure is reported as "Failed to read audio file: ";
        // otherwise it reads "Failed to read audio file for DSP processing: ".
        const auto reason = setup == 1 ? std::string ("Failed to read audio file: ") : std::string ("Failed to read audio file for DSP processing: ");

        auto args = std::vector<std::string> { "--input-dir", "in", "--output-dir", outDir };
        args.insert (args.end(), setups[setup].begin(), setups[setup].end());
        const auto batch = runProgram (args, scratch.directory);

        EXPECT_EQ (batch.status, 2);
        // good, ixml and datafirst succeed; bext and bits12 fail.
        EXPECT_EQ (batch.out, summaryLine (3, 2));
        EXPECT_EQ (failureLinesOf (batch.err), (std::vector<std::string> {
                       failureLine ("bext.wav", reason + (scratch / "in/bext.wav").getFullPathName().toStdString()),
                       failureLine ("bits12.wav", reason + (scratch / "in/bits12.wav").getFullPathName().toStdString()) })) << batch.err;

        for (const std::string name : { "ixml.wav", "datafirst.wav" })
            EXPECT_EQ (testing_support::readWav (scratch / (outDir + "/" + name)).buffer.getNumSamples(), 24000) << name;

        EXPECT_FALSE ((scratch / (outDir + "/bext.wav")).exists());
        EXPECT_FALSE ((scratch / (outDir + "/bits12.wav")).exists());

        // The AIFF is named directly with --input, because batch listing takes only .wav names.
        auto single = std::vector<std::string> { "--input", "in/zerobits.aiff", "--output", outDir + "/zerobits.wav" };
        single.insert (single.end(), setups[setup].begin(), setups[setup].end());
        const auto alone = runProgram (single, scratch.directory);

        EXPECT_EQ (alone.status, 2);
        EXPECT_EQ (alone.out, summaryLine (0, 1));
        EXPECT_EQ (failureLinesOf (alone.err), std::vector<std::string> {
                       failureLine ("zerobits.aiff", reason + (scratch / "in/zerobits.aiff").getFullPathName().toStdString()) });
    }
}

//==============================================================================
namespace
{
    // standIn gives VOXMENDER_STANDIN as the denoiser path.
    const std::vector<std::string> standIn { "--deepfilter-path", VOXMENDER_STANDIN };

    /** Masters each take in a run of its own, into a directory of its own, so that no take's
        side files can land on another's master.
    */
    void masterEachAlone (const ScratchDirectory& scratch, const std::vector<std::string>& names,
                          const std::string& from, const std::vector<std::string>& options)
    {
        for (const auto& name : names)
        {
            // Each master goes to "alone/<name>/<name>", for example alone/p0.wav/p0.wav, so side
            // files such as a feed stay in that take's own folder.
            auto args = std::vector<std::string> { "--input", from + "/" + name, "--output", "alone/" + name + "/" + name };
            args.insert (args.end(), options.begin(), options.end());
            const auto run = runProgram (args, scratch.directory);
            // ASSERT returns from this helper only; the remaining takes are not mastered, and the
            // caller's comparisons then fail.
            ASSERT_EQ (run.status, 0) << name << "\n" << run.err;
        }
    }
}

// With the output directory the input directory, a job's side files and the removal of an
// earlier run's denoised file could reach a take before its own job had read it: the take
// was lost and its "master" made from another take's audio.
TEST (InPlaceBatch, EveryOutputIsTheMasterOfItsOwnInput)
{
    const ScratchDirectory scratch;
    // The first two takes share their names with files the pipeline itself writes.
    std::vector<std::string> names { "_stage0_prefiltered.wav", "_stage1_denoised.wav" };

    for (int pair = 0; pair < 6; ++pair)
    {
        names.push_back ("p" + std::to_string (pair) + ".wav");
        names.push_back ("p" + std::to_string (pair) + "_asr_feed.wav");   // a feed of an earlier run, now a take
    }

    // 14 takes in all (2 plus 6 pairs), seeded 1 to 14 so that every take's audio differs.
    for (size_t i = 0; i < names.size(); ++i)
        writeTake (scratch / ("takes/" + names[i]), (int) i + 1);

    // Old enough to pass for a denoised file an earlier run left.
    (scratch / "takes/_stage1_denoised.wav").setLastModificationTime (juce::Time::getCurrentTime() - juce::RelativeTime::hours (1));

    // The reference masters are made from the untouched takes before the in-place run overwrites
    // them.
    masterEachAlone (scratch, names, "takes", standIn);

    auto args = std::vector<std::string> { "--input-dir", "takes", "--output-dir", "takes" };
    args.insert (args.end(), standIn.begin(), standIn.end());
    const auto run = runProgram (args, scratch.directory);

    EXPECT_EQ (run.status, 0) << run.err;
    // All 14 takes succeed, the two named like work files included.
    EXPECT_EQ (run.out, summaryLine ((int) names.size(), 0));

    for (const auto& name : names)
        EXPECT_TRUE ((scratch / ("takes/" + name)).hasIdenticalContentTo (scratch / ("alone/" + name + "/" + name))) << name;
}

//==============================================================================
TEST (LoudnessTarget, OneNoMeterCouldMeasureEndsTheRunBeforeAnyFileIsTouched)
{
    const ScratchDirectory scratch;
    makeFixtures (scratch, { { "in/a.wav", Entry::take } });

    // -180 is below the -70 bound.
    const auto run = runProgram ({ "--input", "in/a.wav", "--output", "out/a.wav", "--target-lufs", "-180" },
                                 scratch.directory);

    EXPECT_EQ (run.status, 1);
    EXPECT_EQ (run.out, "");
    EXPECT_EQ (run.err, errorLines ("--target-lufs must be between -70 and 0 LUFS: -180"));
    // The run is refused before any output directory is created.
    EXPECT_FALSE ((scratch / "out").exists()) << "the output's directory was made";
}

//==============================================================================
namespace
{
    /** A file's bytes, read by a path that need not be valid UTF-8. */
    std::string bytesAt (const std::string& path)
    {
        std::ifstream in (path, std::ios::binary);
        // Reads raw bytes, whitespace included, through std::ifstream. A file that cannot be
        // opened gives the marker "(missing)", which no take's bytes equal.
        return in ? std::string (std::istreambuf_iterator<char> (in), {}) : std::string ("(missing)");
    }

    /** Every entry below the directory, with its bytes when it is a file, to show that a run
        changed nothing.
    */
    std::vector<std::pair<juce::String, std::string>> snapshotOf (const juce::File& directory)
    {
        std::vector<std::pair<juce::String, std::string>> files;

        for (const auto& name : testing_support::listTree (directory))
        {
            const auto file = directory.getChildFile (name);
            // Directories get an empty string, so comparing two snapshots catches any entry
            // created, removed or changed.
            files.emplace_back (name, file.existsAsFile() ? bytesAt (file.getFullPathName().toStdString()) : std::string());
        }

        return files;
    }
}

// A folder that yields no takes, or a batch whose takes would all be mastered onto one file and
// all but one lost, used to end as a success; now the run ends before anything is made.
TEST (BatchLocations, ThatCannotYieldOrHoldABatchAreCommandLineErrors)
{
    const std::string notReadable = "--input-dir is not a readable directory: ";
    const std::string oneFile = "--input-dir needs --output-dir: one output file cannot hold a batch";

    struct Case { const char* name; std::vector<std::string> args; std::string reason; bool unreadable; };

    // Paths in the reasons appear as given: "./in/" keeps its leading "./" and trailing "/".
    const Case cases[] = {
        { "missing folder",            { "--input-dir", "nothere", "--output-dir", "out" },          notReadable + "nothere", false },
        { "a file",                    { "--input-dir", "in/a.wav", "--output-dir", "out" },         notReadable + "in/a.wav", false },
        { "unreadable folder",         { "--input-dir", "./in/", "--output-dir", "out" },            notReadable + "./in/", true },
        { "into one file",             { "--input-dir", "in", "--output", "out/shared.wav" },        oneFile, false },
        { "into one of its takes",     { "--input-dir", "in", "--output", "in/a.wav" },              oneFile, false },
        { "into one file, with input", { "--input-dir", "in", "--input", "in/a.wav", "--output", "out/a.wav" }, oneFile, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);

        // root can list a folder without read permission, so the case would not show the refusal
        // and is skipped.
        if (c.unreadable && geteuid() == 0)
        {
            // Printed as a note, not as a failure or a skip, so the remaining cases still run.
            std::cout << "[ NOTE     ] \"" << c.name << "\" not run: root lists a folder without read permission" << std::endl;
            continue;
        }

        const ScratchDirectory scratch;
        makeFixtures (scratch, { { "in/a.wav", Entry::take }, { "in/b.wav", Entry::take } });
        // The snapshot is taken before the chmod, while "in" can still be listed.
        const auto before = snapshotOf (scratch.directory);

        if (c.unreadable)
        {
            // Mode 0 removes read permission, so the folder cannot be listed.
            ASSERT_EQ (chmod ((scratch / "in").getFullPathName().toRawUTF8(), 0), 0);
        }

        const auto run = runProgram (c.args, scratch.directory);
        // Restored right after the run, so the snapshot below and the scratch removal can read the
        // folder again.
        chmod ((scratch / "in").getFullPathName().toRawUTF8(), 0755);

        EXPECT_EQ (run.status, 1);
        EXPECT_EQ (run.out, "");
        EXPECT_EQ (run.err, errorLines (c.reason));
        // Nothing below the scratch directory may be created, removed or changed.
        EXPECT_EQ (snapshotOf (scratch.directory), before);
    }
}

//==============================================================================
// A take that is a symbolic link to another take of a folder mastered in place was read after
// that take's master had replaced the file as often as not, and mastered twice over.
TEST (InPlaceBatch, ATakeLinkedToATakeMasteredInPlaceIsRefusedEveryTime)
{
    struct Case { const char* name; int numLinks; bool chained; const char* target; };

    // "deep" is a link to a folder three levels down: the system follows "deep/../../.." from
    // there, back to the scratch folder, where dropping "deep/.." from the path would not.
    const Case cases[] = {
        { "one link",                   1,  false, "lena.wav" },
        { "thirty links",               30, false, "lena.wav" },
        { "a chain of links",           3,  true,  "lena.wav" },
        { "through a link to a folder", 1,  false, "deep/../../../takes/lena.wav" },
    };

    const ScratchDirectory scratch;
    writeTake (scratch / "source/lena.wav", 1);
    writeTake (scratch / "source/other.wav", 2);
    // Reference masters from the untouched source, with denoising off as in the runs below.
    masterEachAlone (scratch, { "lena.wav", "other.wav" }, "source", { "--denoise", "false" });

    // takes is rebuilt from source on every call, so each round starts from unmastered takes.
    // takes/deep is a link to elsewhere/a/b.
    const auto makeTakes = [&] (const Case& c)
    {
        (scratch / "takes").deleteRecursively();
        (scratch / "source").copyDirectoryTo (scratch / "takes");
        EXPECT_TRUE ((scratch / "elsewhere/a/b").createDirectory().wasOk());
        EXPECT_TRUE ((scratch / "elsewhere/a/b").createSymbolicLink (scratch / "takes/deep", true));
        std::vector<std::pair<std::string, std::string>> links;

        for (int i = 0; i < c.numLinks; ++i)
        {
            // In a chain, best0 points at the target, best1 at best0, best2 at best1, and so on.
            // Every link ends at lena.wav through a target relative to takes.
            links.emplace_back ("best" + std::to_string (i) + ".wav",
                                c.chained && i > 0 ? "best" + std::to_string (i - 1) + ".wav" : c.target);
            // symlink stores the target text exactly, keeping relative paths such as
            // "deep/../../../takes/lena.wav" as they are.
            EXPECT_EQ (symlink (links.back().second.c_str(), (scratch / ("takes/" + links.back().first)).getFullPathName().toRawUTF8()), 0);
        }

        return links;
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);

        // Three rounds, each on fresh takes, so an outcome that varies from run to run is less
        // likely to pass by chance.
        for (int round = 0; round < 3; ++round)
        {
            const auto links = makeTakes (c);
            const auto run = runProgram ({ "--input-dir", "takes", "--output-dir", "takes", "--denoise", "false" }, scratch.directory);

            std::vector<std::string> expectedFailures;
            for (const auto& link : links)
                expectedFailures.push_back (failureLine (link.first, "Same recording as lena.wav, which this run masters in place"));
            std::sort (expectedFailures.begin(), expectedFailures.end());

            EXPECT_EQ (run.status, 2);
            // lena.wav and other.wav succeed, and each link fails.
            EXPECT_EQ (run.out, summaryLine (2, c.numLinks));
            EXPECT_EQ (failureLinesOf (run.err), expectedFailures);

            // The real takes were mastered once each: they match the reference masters.
            for (const std::string name : { "lena.wav", "other.wav" })
                EXPECT_TRUE ((scratch / ("takes/" + name)).hasIdenticalContentTo (scratch / ("alone/" + name + "/" + name))) << name;

            // Each link is left in place and still points where it did.
            for (const auto& link : links)
                EXPECT_EQ ((scratch / ("takes/" + link.first)).getLinkedTarget(), scratch / ("takes/" + link.second)) << link.first;
        }

        // Into a folder of their own, links are takes like any other.
        const auto links = makeTakes (c);
        // The output folder is named after the case, for example "one link", and lies outside
        // takes.
        const auto run = runProgram ({ "--input-dir", "takes", "--output-dir", c.name, "--denoise", "false" }, scratch.directory);

        EXPECT_EQ (run.status, 0) << run.err;
        EXPECT_EQ (run.out, summaryLine (2 + c.numLinks, 0));

        for (const auto& link : links)
            EXPECT_TRUE ((scratch / (std::string (c.name) + "/" + link.first)).hasIdenticalContentTo (scratch / "alone/lena.wav/lena.wav"))
                << link.first;
    }
}

//==============================================================================
namespace
{
    size_t countLines (const std::string& log, const std::string& line)
    {
        // Counts whole lines that equal line exactly, not lines that contain it.
        const auto lines = splitLines (log);
        return (size_t) std::count (lines.begin(), lines.end(), line);
    }
}

// Takes whose names differ only in the case of their extension would all write one feed, in
// whatever order their jobs ended; a name that is not valid UTF-8 kept part of its extension.
TEST (AsrFeeds, EveryTakeWritesItsOwnFeedOrNone)
{
    const ScratchDirectory scratch;
    // A name whose bytes are not valid UTF-8.
    const std::string latin = "lat\xe9in";
    const std::vector<std::string> names { "take.wav", "take.WAV", "take.Wav", latin + ".wav" };
    // A plain string path, used where the name's raw bytes must pass through unchanged.
    const auto root = scratch.directory.getFullPathName().toStdString() + "/";

    for (size_t i = 0; i < names.size(); ++i)
    {
        writeTake (scratch / "takes/new.wav", (int) i + 1);
        // std::rename takes the name's bytes as they are, giving each take its exact name.
        ASSERT_EQ (std::rename ((root + "takes/new.wav").c_str(), (root + "takes/" + names[i]).c_str()), 0);
    }

    // The three names differ only in the case of their extension; each is mastered into its own
    // folder, with its own feed.
    masterEachAlone (scratch, { "take.wav", "take.WAV", "take.Wav" }, "takes", standIn);

    // JUCE finds no parent directory in a path whose folder names are not valid UTF-8.
    auto alone = std::vector<std::string> { "--input", "takes/" + latin + ".wav", "--output", "alone/" + latin + ".wav" };
    alone.insert (alone.end(), standIn.begin(), standIn.end());
    ASSERT_EQ (runProgram (alone, scratch.directory).status, 0);

    // The directory's own order, as the run lists it.
    std::string holder;
    // holder is the first take the listing yields, the one whose feed the test expects to be kept.
    for (const auto& file : (scratch / "takes").findChildFiles (juce::File::findFiles, false, "take.*"))
        if (holder.empty())
            holder = file.getFileName().toStdString();

    // Two rounds, each into a fresh out, so the same take must win both times.
    for (int round = 0; round < 2; ++round)
    {
        (scratch / "out").deleteRecursively();
        auto args = std::vector<std::string> { "--input-dir", "takes", "--output-dir", "out" };
        args.insert (args.end(), standIn.begin(), standIn.end());
        const auto run = runProgram (args, scratch.directory);

        ASSERT_EQ (run.status, 0) << run.err;
        EXPECT_EQ (run.out, summaryLine (4, 0));
        // The one shared feed name holds holder's feed.
        EXPECT_EQ (bytesAt (root + "out/take_asr_feed.wav"), bytesAt (root + "alone/" + holder + "/take_asr_feed.wav"));
        EXPECT_EQ (countLines (run.err, "[AudioPipeline/ASR Hook] Exported ASR feed to: take_asr_feed.wav"), 1u);
        // Three takes share one feed name: one export and two warnings, each warning naming
        // holder.
        EXPECT_EQ (countLines (run.err, "[AudioPipeline/ASR Hook] WARNING: ASR feed not exported: take_asr_feed.wav is the feed of "
                                        + holder), 2u) << run.err;

        EXPECT_EQ (bytesAt (root + "out/" + latin + "_asr_feed.wav"), bytesAt (root + "alone/" + latin + "_asr_feed.wav"));
        // The run must not create a feed whose name keeps a ".w" remnant.
        EXPECT_EQ (bytesAt (root + "out/" + latin + ".w_asr_feed.wav"), "(missing)");
        EXPECT_EQ (bytesAt (root + "out/" + latin + ".wav"), bytesAt (root + "alone/" + latin + ".wav"));

        for (const std::string name : { "take.wav", "take.WAV", "take.Wav" })
            EXPECT_EQ (bytesAt (root + "out/" + name), bytesAt (root + "alone/" + name + "/" + name)) << name;
    }
}

//==============================================================================
namespace
{
    enum class Node { fifo, socket, device };

    /** Makes the node; false when the system refuses (a device needs root). */
    bool makeNode (const juce::File& file, Node node)
    {
        // The parent folder is made first, so the node can go at any depth.
        file.getParentDirectory().createDirectory();
        const auto path = file.getFullPathName().toStdString();

        switch (node)
        {
            case Node::fifo:    return mkfifo (path.c_str(), 0644) == 0;
            case Node::device:  return mknod (path.c_str(), S_IFCHR | 0600, makedev (1, 3)) == 0;   // a second /dev/null
            case Node::socket:
            {
                sockaddr_un address {};
                address.sun_family = AF_UNIX;

                // sun_path must hold the path and its terminating null, so a path of its size or
                // longer is refused rather than cut short.
                if (path.size() >= sizeof (address.sun_path))
                    return false;

                // address was zero-initialized, so the copied path ends in a null.
                std::copy (path.begin(), path.end(), address.sun_path);
                const auto fd = socket (AF_UNIX, SOCK_STREAM, 0);
                const bool bound = fd >= 0 && bind (fd, reinterpret_cast<const sockaddr*> (&address), sizeof (address)) == 0;
                // Closing the descriptor leaves the socket file that bind created in place.
                close (fd);
                return bound;
            }
        }

        // Reached only for a value outside the enum.
        return false;
    }

    mode_t typeOf (const juce::File& file)
    {
        struct stat status {};
        // lstat does not follow a link, so this reports the entry itself. The result is 0 when it
        // cannot be read.
        return lstat (file.getFullPathName().toRawUTF8(), &status) == 0 ? (status.st_mode & S_IFMT) : 0;
    }
}

// An output on a device node, a FIFO or a socket replaced it with a WAV file, and the side
// files landed beside it (for "--output /dev/full", in /dev).
TEST (OutputNodes, AreRefusedAndLeftAsTheyAre)
{
    struct Case { const char* name; Node node; mode_t type; bool insideOutputDir; };

    // The devices last: without root they cannot be made, and the test ends there.
    const Case cases[] = {
        { "FIFO",                   Node::fifo,   S_IFIFO,  false },
        { "FIFO in the folder",     Node::fifo,   S_IFIFO,  true },
        { "socket",                 Node::socket, S_IFSOCK, false },
        { "socket in the folder",   Node::socket, S_IFSOCK, true },
        { "device",                 Node::device, S_IFCHR,  false },
        { "device in the folder",   Node::device, S_IFCHR,  true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const ScratchDirectory scratch;
        makeFixtures (scratch, { { "in/a.wav", Entry::take } });
        const auto output = scratch / "out/a.wav";

        // Only a device may fail to be made. GTEST_SKIP ends the whole test, which is why the
        // devices come last.
        if (! makeNode (output, c.node))
        {
            ASSERT_EQ (c.node, Node::device) << "could not make the node";
            GTEST_SKIP() << "making a device node needs root";
        }

        // In the folder case, a batch from in into out finds the node already at out/a.wav.
        const auto args = c.insideOutputDir ? std::vector<std::string> { "--input-dir", "in", "--output-dir", "out", "--denoise", "false" }
                                            : std::vector<std::string> { "--input", "in/a.wav", "--output", "out/a.wav", "--denoise", "false" };
        const auto run = runProgram (args, scratch.directory);

        EXPECT_EQ (run.status, 2);
        EXPECT_EQ (run.out, summaryLine (0, 1));
        EXPECT_EQ (failureLinesOf (run.err),
                   std::vector<std::string> { failureLine ("a.wav", "Output is not a regular file: " + output.getFullPathName().toStdString()) });
        // The node keeps its type, so it was not replaced.
        EXPECT_EQ (typeOf (output), c.type);
        // Nothing was written beside the node, not even side files.
        EXPECT_EQ (testing_support::listTree (scratch / "out"), juce::StringArray ("a.wav"));

        // JUCE takes a socket for a directory and would not remove it with the scratch directory.
        unlink (output.getFullPathName().toRawUTF8());
    }
}

//==============================================================================
namespace
{
    std::vector<std::string> linesStartingWith (const std::string& log, const std::string& start)
    {
        // Keeps the log's own order; unlike failureLinesOf, it does not sort.
        std::vector<std::string> found;

        for (const auto& line : splitLines (log))
            if (line.rfind (start, 0) == 0)
                found.push_back (line);

        return found;
    }
}

// A denoiser or FFmpeg that could not be started left only "Exit code: 255" behind, and the
// failure line an empty reason. The audio still passes through.
TEST (OutsidePrograms, ThatCannotStartSayWhy)
{
    const ScratchDirectory scratch;
    writeTake (scratch / "in/a.wav", 1);
    writeTake (scratch / "in/b.wav", 2, 44100.0);
    (scratch / "tools/folder").createDirectory();
    (scratch / "tools/plain").replaceWithText ("exit 0\n");
    const char binaryStart[] = "\x7f" "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0";
    (scratch / "tools/binary").replaceWithData (binaryStart, sizeof (binaryStart));
    (scratch / "tools/binary").setExecutePermission (true);

    // The full path of a name under tools. "missing" is never created.
    const auto tool = [&] (const char* name) { return (scratch / "tools").getChildFile (name).getFullPathName().toStdString(); };
    const std::string failed = "DeepFilterNet3 process failed (exit code 255): ";
    const std::string notResampled = "Failed to resample input to 48kHz for DeepFilterNet3";

    // program is the name the error line shows: a full path, or "" quoted when no path was given.
    struct Case { const char* name; const char* input; std::vector<std::string> tools; std::string program; std::string reason; std::string failure; };

    const Case cases[] = {
        { "no such file",      "a.wav", { "--deepfilter-path", tool ("missing") }, tool ("missing"), "No such file or directory", failed },
        { "not executable",    "a.wav", { "--deepfilter-path", tool ("plain") },   tool ("plain"),   "Permission denied", failed },
        { "a directory",       "a.wav", { "--deepfilter-path", tool ("folder") },  tool ("folder"),  "Is a directory", failed },
        { "no format",         "a.wav", { "--deepfilter-path", tool ("binary") },  tool ("binary"),  "Exec format error", failed },
        { "denoiser not given", "a.wav", {},                                       "\"\"", "No such file or directory",
          failed + "(--deepfilter-path not given)" },
        { "FFmpeg missing",    "b.wav", { "--deepfilter-path", VOXMENDER_STANDIN, "--ffmpeg-path", tool ("missing") }, tool ("missing"),
          "No such file or directory", notResampled },
        { "FFmpeg not given",  "b.wav", { "--deepfilter-path", VOXMENDER_STANDIN }, "\"\"", "No such file or directory",
          notResampled + " (--ffmpeg-path not given)" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto args = std::vector<std::string> { "--input", std::string ("in/") + c.input, "--output", "out/a.wav" };
        args.insert (args.end(), c.tools.begin(), c.tools.end());
        const auto run = runProgram (args, scratch.directory);

        // A failed denoiser or FFmpeg does not fail the run, so the status is still 0.
        EXPECT_EQ (run.status, 0) << run.err;
        EXPECT_EQ (linesStartingWith (run.err, "[SubprocessRunner] ERROR: "),
                   std::vector<std::string> { "[SubprocessRunner] ERROR: Cannot start " + c.program + ": " + c.reason });
        EXPECT_EQ (linesStartingWith (run.err, "[NoiseReducer] DeepFilterNet3 FAILED: "),
                   std::vector<std::string> { "[NoiseReducer] DeepFilterNet3 FAILED: " + c.failure });
        // One passthrough line, so the audio went on without denoising.
        EXPECT_EQ (countLines (run.err, "[AudioPipeline] Denoise complete. Engine: None (passthrough)"), 1u);
    }
}

// A wrapper script without a "#!" line runs from a shell, so it runs here too; and a program
// path may start with "~" like every other path, also when a quoted one arrives unexpanded.
TEST (OutsidePrograms, AWrapperWithoutAnInterpreterLineRunsAlsoFromHome)
{
    const ScratchDirectory scratch;
    writeTake (scratch / "in/a.wav", 1);
    (scratch / "tools").createDirectory();
    (scratch / "tools/df3").replaceWithText (juce::String ("exec '") + VOXMENDER_STANDIN + "' \"$@\"\n");
    (scratch / "tools/df3").setExecutePermission (true);
    // HOME points at the scratch directory for this scope only, so "~/tools/df3" names the same
    // script as "tools/df3".
    const testing_support::ScopedEnvironment home ("HOME", scratch.directory.getFullPathName());

    for (const std::string path : { "tools/df3", "~/tools/df3" })
    {
        SCOPED_TRACE (path);
        // execv passes the path as a literal argument with no shell in between, so the program
        // itself sees the tilde.
        const auto run = runProgram ({ "--input", "in/a.wav", "--output", "out/a.wav", "--deepfilter-path", path }, scratch.directory);

        EXPECT_EQ (run.status, 0) << run.err;
        // The wrapper started VOXMENDER_STANDIN, so denoising completed with DeepFilterNet3 and
        // did not fall back to passthrough.
        EXPECT_EQ (countLines (run.err, "[AudioPipeline] Denoise complete. Engine: DeepFilterNet3"), 1u) << run.err;
    }
}
