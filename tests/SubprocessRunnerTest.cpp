/*
 * Runs SubprocessRunner's run, validateBinary and probeBinary against real /bin/sh children. Each
 * test checks the returned Result fields (exit code, output, elapsed time, timeout, terminating
 * signal, lost status) and the lines a CapturingLogger collected. The helpers in the anonymous
 * namespace write scripts into temporary directories, count open descriptors, reap stray children,
 * keep a run open on another thread and replace standard input. Some tests change process-wide
 * state such as PATH, standard input, the SIGCHLD action or an environment variable through scoped
 * objects, so their checks must run while those objects are alive.
 */
#include <gtest/gtest.h>

#include "ProcessChecks.h"
#include "SubprocessRunner.h"
#include "TestFiles.h"
#include "TestSupport.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
    using testing_support::CapturingLogger;

    // Ten seconds is far more than any quick script here needs, so only a hang reaches it.
    constexpr int shortLimitMs = 10000;

    // Passes the script as the -c argument of /bin/sh with no further arguments, and an empty
    // third argument, as every run call here does.
    SubprocessRunner::Result runShell (const juce::String& script, int timeoutMs = shortLimitMs)
    {
        return SubprocessRunner::run (juce::StringArray ("/bin/sh", "-c", script), timeoutMs, {});
    }

    /** A script that prints its first argument as it is. */
    SubprocessRunner::Result printVerbatim (const juce::String& text)
    {
        // The text is passed as $1, with "sh" as $0, and never placed inside the script, so the
        // shell parses none of its characters. printf %s adds no newline, so the output should
        // equal the text exactly.
        return SubprocessRunner::run (juce::StringArray ("/bin/sh", "-c", "printf %s \"$1\"", "sh", text), shortLimitMs, {});
    }

    /** True when some child of this process has ended without being reaped (and reaps it). */
    bool anyZombieChild()
    {
        // With WNOHANG, waitpid returns a positive pid only for a child that has already ended. It
        // returns 0 while children still run and -1 when there are none, and both count as no
        // zombie. Because it reaps what it finds, a second call will not report the same child.
        return waitpid (-1, nullptr, WNOHANG) > 0;
    }

    /** A fresh directory, removed with everything in it at the end of the test. */
    struct TempDirectory
    {
        TempDirectory()   { directory.createDirectory(); }
        ~TempDirectory()  { directory.deleteRecursively(); }

        // A random Uuid in the name keeps repeated or parallel test runs apart. The const member
        // is initialized before the constructor body creates the directory.
        const juce::File directory = juce::File::getSpecialLocation (juce::File::tempDirectory)
                                         .getChildFile ("voxmender-runner-" + juce::Uuid().toString());
    };

    // Writes a #!/bin/sh script with "\n" line endings, then sets or clears the execute bit. It
    // returns the same file so the call can sit inside an initializer.
    juce::File writeScript (const juce::File& file, const juce::String& body, bool executable)
    {
        file.replaceWithText ("#!/bin/sh\n" + body + "\n", false, false, "\n");
        file.setExecutePermission (executable);
        return file;
    }

    /** How many descriptors this process has open, where the system lists them. */
    std::optional<int> openDescriptorCount()
    {
       #if defined(__linux__)
        // Each entry of /proc/self/fd is one descriptor open in this process. The descriptor
        // opendir itself holds is counted every time, so two counts still compare.
        auto* directory = opendir ("/proc/self/fd");

        if (directory == nullptr)
            return std::nullopt;

        int count = 0;

        // Skips "." and "..". Descriptor entries are numbers, so nothing else starts with a dot.
        while (const auto* entry = readdir (directory))
            if (entry->d_name[0] != '.')
                ++count;

        closedir (directory);
        return count;
       #else
        // Without a count, the caller skips its descriptor comparison.
        return std::nullopt;
       #endif
    }

    /** Waits for file to appear; false when it has not within a bound no healthy run comes near. */
    bool waitUntilExists (const juce::File& file)
    {
        // If the file is still missing after thirty seconds, the run never started; a slow machine
        // does not explain it.
        constexpr int patienceMs = 30000;
        constexpr int checkIntervalMs = 10;

        // waitedMs adds up the planned sleeps, not elapsed time, so the real wait can run past
        // patienceMs.
        for (int waitedMs = 0; ! file.exists(); waitedMs += checkIntervalMs)
        {
            if (waitedMs >= patienceMs)
                return false;

            juce::Thread::sleep (checkIntervalMs);
        }

        return true;
    }

    /** A run going on in another thread, as another job's would, whose child stays
        until it is released.
    */
    class RunInProgress
    {
    public:
        // The thread is started in the initializer list. Members are built in declaration order,
        // and thread comes after both files and result, which the lambda uses. The script creates
        // startedFile, then checks every 50 ms until releaseFile exists.
        explicit RunInProgress (const juce::File& directory)
            : startedFile (directory.getChildFile ("started")),
              releaseFile (directory.getChildFile ("release")),
              thread ([this] { result = runShellWithArguments (": > \"$1\"; while [ ! -e \"$2\" ]; do sleep 0.05; done",
                                                               startedFile.getFullPathName(),
                                                               releaseFile.getFullPathName()); })
        {
        }

        // A failed ASSERT leaves the scope early. Releasing and joining here keeps a joinable
        // std::thread from being destroyed, which would call std::terminate.
        ~RunInProgress()   { finish(); }

        bool waitUntilStarted() const   { return waitUntilExists (startedFile); }

        // Creating the release file ends the child's loop so run can return. A later call finds
        // the thread already joined and just returns the stored result.
        SubprocessRunner::Result finish()
        {
            if (thread.joinable())
            {
                releaseFile.create();
                thread.join();
            }

            return result;
        }

    private:
        const juce::File startedFile, releaseFile;
        SubprocessRunner::Result result;
        std::thread thread;

        // Static, so it reads no member while the object is still being built. The sixty-second
        // limit outlasts the other test, so the child ends only when it is released.
        static SubprocessRunner::Result runShellWithArguments (const char* script, const juce::String& first,
                                                               const juce::String& second)
        {
            constexpr int generousLimitMs = 60000;
            return SubprocessRunner::run (juce::StringArray ("/bin/sh", "-c", script, "sh", first, second), generousLimitMs, {});
        }
    };

    /** Replaces this process's standard input, for its lifetime, with a pipe that
        holds a line and stays open, as a terminal with a pending keypress would.
    */
    class PendingKeypressInput
    {
    public:
        // Saves the current input at a new descriptor marked close-on-exec, then puts the read end
        // of a pipe holding "q\n" at descriptor 0. The write end stays open in writeEnd, so a
        // reader that took the line would wait for more rather than reach end of input.
        PendingKeypressInput()
        {
            int ends[2] = { -1, -1 };
            savedInput = fcntl (STDIN_FILENO, F_DUPFD_CLOEXEC, 0);

            if (pipe (ends) != 0)
                return;

            // With close-on-exec on the write end, no child started later holds it open.
            fcntl (ends[1], F_SETFD, FD_CLOEXEC);
            writeEnd = ends[1];
            const char keypress[] = "q\n";
            // ready is true only if the whole line was written and dup2 placed the read end at
            // descriptor 0. The test asserts on it before relying on the swapped input.
            ready = write (writeEnd, keypress, sizeof (keypress) - 1) == (ssize_t) (sizeof (keypress) - 1)
                     && dup2 (ends[0], STDIN_FILENO) == STDIN_FILENO;
            // Descriptor 0 now refers to the read end, so this original copy is no longer needed.
            close (ends[0]);
        }

        // Restores the saved input, or simply closes descriptor 0 if nothing could be saved. The
        // write end is closed last.
        ~PendingKeypressInput()
        {
            if (savedInput >= 0)
            {
                dup2 (savedInput, STDIN_FILENO);
                close (savedInput);
            }
            else
            {
                close (STDIN_FILENO);
            }

            if (writeEnd >= 0)
                close (writeEnd);
        }

        bool ready = false;

    private:
        int savedInput = -1;
        int writeEnd = -1;
    };
}

TEST (SubprocessRunner, EmptyArgumentListStartsNothing)
{
    CapturingLogger log;
    // An empty list returns at once: nothing is logged, the exit code is -1, elapsed time is zero
    // and errorMessage is set.
    const auto result = SubprocessRunner::run ({}, shortLimitMs, {});

    EXPECT_EQ (result.errorMessage, "ERROR: Empty command arguments");
    EXPECT_EQ (result.exitCode, -1);
    EXPECT_EQ (result.elapsedMs, 0.0);
    EXPECT_FALSE (result.timedOut);
    EXPECT_TRUE (log.getMessages().isEmpty());
}

TEST (SubprocessRunner, ReportsExitCodeOutputAndLogLines)
{
    CapturingLogger log;
    const auto result = runShell ("printf 'hello\\n'; exit 3");

    EXPECT_EQ (result.exitCode, 3);
    EXPECT_EQ (result.output, "hello\n");
    EXPECT_TRUE (result.errorMessage.isEmpty());
    EXPECT_FALSE (result.timedOut);
    EXPECT_GT (result.elapsedMs, 0.0);

    const auto messages = log.getMessages();
    // Three lines in this order: the command joined with spaces, the exit code with the elapsed
    // time, then the output.
    ASSERT_EQ (messages.size(), 3);
    EXPECT_EQ (messages[0], "[SubprocessRunner] Executing: /bin/sh -c printf 'hello\\n'; exit 3");
    EXPECT_TRUE (messages[1].startsWith ("[SubprocessRunner] Exit code: 3 | Elapsed: ")) << messages[1];
    EXPECT_TRUE (messages[1].endsWith ("ms"));
    // The part between "Elapsed: " and "ms" must end in a dot followed by one character, so the
    // elapsed time is logged with one decimal place.
    EXPECT_TRUE (messages[1].fromFirstOccurrenceOf ("Elapsed: ", false, false)
                            .upToLastOccurrenceOf ("ms", false, false)
                            .matchesWildcard ("*.?", true)) << "one decimal: " << messages[1];
    EXPECT_EQ (messages[2], "[SubprocessRunner] Output: hello");
}

TEST (SubprocessRunner, CapturesBothStreamsThroughOnePipe)
{
    // Standard error joins the same output in write order ("b" between "a" and "c"). The log line
    // drops the trailing newline, and whitespace-only output logs as an empty text. When there is
    // no output at all, no Output line is written.
    struct Case { const char* script; const char* output; const char* logLine; };

    const Case cases[] = {
        { "printf 'a'; printf 'b' >&2; printf 'c'", "abc",      "[SubprocessRunner] Output: abc" },
        { "printf 'oops\\n' >&2",                   "oops\n",   "[SubprocessRunner] Output: oops" },
        { "printf '  \\n \\n'",                     "  \n \n",  "[SubprocessRunner] Output: " },
        { "exit 0",                                "",         nullptr },   // nothing printed, no output line
    };

    for (const auto& c : cases)
    {
        CapturingLogger log;
        const auto result = runShell (c.script);

        EXPECT_EQ (result.exitCode, 0) << c.script;
        EXPECT_EQ (result.output, c.output) << c.script;
        const auto messages = log.getMessages();
        // Without output, only the command line and the exit line are logged.
        ASSERT_EQ (messages.size(), c.logLine != nullptr ? 3 : 2) << c.script;

        if (c.logLine != nullptr)
        {
            EXPECT_EQ (messages[2], c.logLine) << c.script;
        }
    }
}

TEST (SubprocessRunner, LogsOutputsShorterThan2000Characters)
{
    // Two- and three-byte characters, so that a count of bytes would cross the line early.
    const juce::String pattern (juce::CharPointer_UTF8 ("\xc3\xa9\xe2\x82\xac" "a"));

    for (const int length : { 1999, 2000 })
    {
        juce::String text;
        while (text.length() < length)
            text += pattern;
        // substring cuts the repeated pattern to exactly length characters. The 1999 case is
        // logged and the 2000 case is not, so the limit is below 2000 characters.
        text = text.substring (0, length);

        CapturingLogger log;
        const auto result = printVerbatim (text);

        EXPECT_EQ (result.output, text) << length;
        EXPECT_EQ (log.contains ("[SubprocessRunner] Output: " + text), length == 1999) << length;
        EXPECT_EQ (log.getMessages().size(), length == 1999 ? 3 : 2) << length;
    }
}

TEST (SubprocessRunner, PassesArgumentsAsTheyAreAndLeavesOutEmptyOnes)
{
    // The empty item between the two others does not reach the child, so $@ holds two arguments.
    // The space and the quotes arrive unchanged, so nothing splits or re-quotes them.
    const auto result = SubprocessRunner::run (juce::StringArray ("/bin/sh", "-c", "printf '[%s]' \"$@\"", "sh",
                                                                  "two words", "", "it's \"quoted\""),
                                               shortLimitMs, {});

    EXPECT_EQ (result.output, "[two words][it's \"quoted\"]");
}

TEST (SubprocessRunner, KillsAChildThatOutlivesTheLimit)
{
    struct Case { const char* script; const char* output; };

    const Case cases[] = {
        { "exec sleep 30",                         "" },
        { "printf 'started\\n'; exec sleep 30",    "started\n" },
    };

    for (const auto& c : cases)
    {
        CapturingLogger log;
        // Under a 300 ms limit, the killed child still reports exit code 0 and an empty
        // errorMessage, and output written before the kill is kept.
        const auto result = runShell (c.script, 300);

        EXPECT_TRUE (result.timedOut) << c.script;
        EXPECT_EQ (result.exitCode, 0) << c.script;
        EXPECT_EQ (result.output, c.output) << c.script;
        EXPECT_TRUE (result.errorMessage.isEmpty());

        const auto messages = log.getMessages();
        ASSERT_GE (messages.size(), 3);
        // The timeout line comes straight after the command line and before the exit line.
        EXPECT_EQ (messages[1], "[SubprocessRunner] Process timed out after 300ms");
        EXPECT_TRUE (messages[2].startsWith ("[SubprocessRunner] Exit code: 0 | Elapsed: ")) << messages[2];

        // Shows the runner waited for the child it killed; a leftover would be reaped here and
        // reported.
        EXPECT_FALSE (anyZombieChild()) << "the killed child was not reaped";
    }
}

TEST (SubprocessRunner, ProgramThatCannotBeExecutedExitsWith255)
{
    TempDirectory temp;
    const auto plainFile = writeScript (temp.directory.getChildFile ("not-executable"), "exit 0", false).getFullPathName();

    // A missing path, an empty name, a name not on PATH and a file without the execute bit all
    // give exit code 255, with no output and no errorMessage. These failures appear as an exit
    // status, not as an error.
    for (const auto& program : { juce::String ("/nonexistent/voxmender-program"), juce::String(),
                                        juce::String ("voxmender-program-not-on-the-path"), plainFile })
    {
        const auto result = SubprocessRunner::run (juce::StringArray (program, "--version"), shortLimitMs, {});

        EXPECT_EQ (result.exitCode, 255) << program;
        EXPECT_TRUE (result.output.isEmpty()) << program;
        EXPECT_TRUE (result.errorMessage.isEmpty()) << program;
        EXPECT_FALSE (result.timedOut) << program;
    }
}

// A program file without a "#!" line that the system will not execute runs from a shell, through
// /bin/sh; the runner does as a shell does, with the same arguments, group and time limit.
TEST (SubprocessRunner, ScriptWithoutAnInterpreterLineRunsThroughTheShell)
{
    TempDirectory temp;
    const auto script = temp.directory.getChildFile ("wrapper");
    const auto pidFile = temp.directory.getChildFile ("helper.pid");

    const auto writeWrapper = [&] (const juce::String& body)
    {
        script.replaceWithText (body + "\n", false, false, "\n");
        script.setExecutePermission (true);
    };

    // The wrapper has no #! line, so the runner must fall back to /bin/sh and pass both arguments
    // unchanged.
    writeWrapper ("printf '[%s]' \"$@\"");
    // Puts the temp directory first on PATH for this scope, so the bare name "wrapper" finds the
    // script. ScopedEnvironment restores the old value when it goes.
    const testing_support::ScopedEnvironment searchPath ("PATH", temp.directory.getFullPathName() + ":" + juce::String (std::getenv ("PATH")));

    for (const auto& program : { script.getFullPathName(), juce::String ("wrapper") })
    {
        SCOPED_TRACE (program);
        const auto result = SubprocessRunner::run (juce::StringArray (program, "two words", "--flag"), shortLimitMs, {});

        EXPECT_EQ (result.exitCode, 0);
        EXPECT_EQ (result.output, "[two words][--flag]");
    }

    // It leaves a helper in its group and outlives its limit: both are ended there.
    writeWrapper ("sh -c 'echo $$ > \"$1\"; exec sleep 30' sh \"$1\" &\n"
                  "while [ ! -s \"$1\" ]; do sleep 0.01; done\n"
                  "exec sleep 30");
    // The helper writes its pid, and the wrapper waits until that file is non-empty before
    // sleeping past the 2000 ms limit. The timeout must end the helper as well as the wrapper.
    const auto result = SubprocessRunner::run (juce::StringArray (script.getFullPathName(), pidFile.getFullPathName()), 2000, {});

    EXPECT_TRUE (result.timedOut);
    // Returning within ten seconds shows the call did not wait for either 30-second sleep.
    EXPECT_LT (result.elapsedMs, 10000.0);
    const auto helper = pidFile.loadFileAsString().getIntValue();
    ASSERT_GT (helper, 0);
    EXPECT_TRUE (testing_support::endsSoon ((pid_t) helper)) << "the helper runs on";

    // A binary for no format this system knows is not a script, nor is a file whose "#!" line
    // names no interpreter the system can run: the shell is not asked.
    const char binaryStart[] = "\x7f" "ELF\x02\x01\x01\0\0\0printf ran";
    const char noInterpreter[] = "#!\nprintf ran\n";

    // binaryStart is copied with its final zero byte and noInterpreter without one. Either content
    // must be refused with exit code 255, no output and a logged "Exec format error", and /bin/sh
    // must not be tried.
    for (const auto& content : { juce::MemoryBlock (binaryStart, sizeof (binaryStart)),
                                 juce::MemoryBlock (noInterpreter, sizeof (noInterpreter) - 1) })
    {
        script.replaceWithData (content.getData(), content.getSize());
        script.setExecutePermission (true);
        CapturingLogger log;
        const auto refused = SubprocessRunner::run (juce::StringArray (script.getFullPathName()), shortLimitMs, {});

        EXPECT_EQ (refused.exitCode, 255);
        EXPECT_EQ (refused.output, "");
        EXPECT_TRUE (log.contains ("[SubprocessRunner] ERROR: Cannot start " + script.getFullPathName() + ": Exec format error"));
    }
}

TEST (SubprocessRunner, ValidateBinaryNeedsAnExecutableFile)
{
    TempDirectory temp;
    const auto folder = temp.directory.getChildFile ("with blanks");
    folder.createDirectory();

    const auto executable = writeScript (folder.getChildFile ("tool name"), "exit 0", true);
    const auto plainFile = writeScript (folder.getChildFile ("not-executable"), "exit 0", false);
    const auto missing = folder.getChildFile ("missing");

    struct Case { juce::File file; bool valid; const char* logPrefix; };

    // Paths contain blanks to show they are used whole. A directory is reported as not found, not
    // as not executable.
    const Case cases[] = {
        { executable, true,  nullptr },
        { folder,     false, "[SubprocessRunner] Binary not found: " },
        { missing,    false, "[SubprocessRunner] Binary not found: " },
        { plainFile,  false, "[SubprocessRunner] Binary not executable: " },
    };

    for (const auto& c : cases)
    {
        CapturingLogger log;
        EXPECT_EQ (SubprocessRunner::validateBinary (c.file), c.valid) << c.file.getFullPathName();

        // A valid file logs nothing. Each failure logs exactly one line ending with the full path.
        const auto expectedLog = c.logPrefix != nullptr ? juce::StringArray (c.logPrefix + c.file.getFullPathName())
                                                        : juce::StringArray();
        EXPECT_EQ (log.getMessages(), expectedLog);
    }
}

TEST (SubprocessRunner, ProbeBinaryNeedsExitCodeZeroForTheProbe)
{
    TempDirectory temp;

    struct Case { const char* body; const char* argument; bool passes; };

    // Each script passes only if its arguments match. The first case needs $1 to be --version; the
    // last needs no argument at all.
    const Case cases[] = {
        { "[ \"$1\" = --version ]", "--version", true },
        { "exit 1",                 "--version", false },
        { "[ $# -eq 0 ]",           "",          true },   // an empty probe adds no argument
    };

    for (const auto& c : cases)
    {
        // getNonexistentChildFile gives each case a name not yet used in the directory.
        const auto script = writeScript (temp.directory.getNonexistentChildFile ("probe", ".sh"), c.body, true);
        EXPECT_EQ (SubprocessRunner::probeBinary (script, c.argument), c.passes) << c.body;
    }

    // A file without the execute bit fails the probe even though its body would exit 0.
    EXPECT_FALSE (SubprocessRunner::probeBinary (writeScript (temp.directory.getChildFile ("plain"), "exit 0", false), {}));
}

TEST (SubprocessRunner, StartFailsWhenEveryItemIsEmpty)
{
    CapturingLogger log;
    const auto result = SubprocessRunner::run (juce::StringArray ("", ""), shortLimitMs, {});

    // The empty program with --version above exits 255. With every item empty, run instead fails
    // to start and returns -1. The command line is still logged: two empty items joined by a
    // space.
    EXPECT_EQ (result.errorMessage, "ERROR: Failed to start process: ");
    EXPECT_EQ (result.exitCode, -1);
    EXPECT_FALSE (result.timedOut);
    EXPECT_EQ (log.getMessages(), juce::StringArray ("[SubprocessRunner] Executing:  ",
                                                     "[SubprocessRunner] ERROR: Failed to start process: "));
}

TEST (SubprocessRunner, DrainReadsUntilEveryHolderOfTheOutputHasClosedIt)
{
    // The shell exits at once; what it left running with its output still writes after
    // that, well within the grace the output is given.
    const auto result = runShell ("(sleep 0.3; printf late) & printf early");

    EXPECT_EQ (result.exitCode, 0);
    // "late" is written 300 ms after the shell exits and is still captured. Reading goes on past
    // the child's exit until the last writer closes the pipe.
    EXPECT_EQ (result.output, "earlylate");
}

TEST (SubprocessRunner, EndsEverythingTheChildStarted)
{
    // Each script leaves a helper that would sleep for half a minute, once the helper
    // has written its pid.
    struct Case { const char* name; const char* helperRedirection; const char* rest; int timeoutMs; bool timedOut; const char* output; };

    // In the first case the helper holds the output pipe. In the second it writes elsewhere, and
    // in the third the child times out. In every case the helper must be ended and the call must
    // return long before the helper's 30-second sleep.
    const Case cases[] = {
        { "helper holds the output open",  "",                  "printf early",  shortLimitMs, false, "early" },
        { "helper writes elsewhere",       " > /dev/null 2>&1", "printf early",  shortLimitMs, false, "early" },
        { "child outlives the limit",      "",                  "exec sleep 30", 2000,         true,  "" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TempDirectory temp;
        const auto pidFile = temp.directory.getChildFile ("helper.pid");
        // The helper writes $$ and then execs sleep, which keeps the same pid. The script waits
        // for a non-empty pid file, so the pid is recorded before the script goes on.
        const auto script = "sh -c 'echo $$ > \"$1\"; exec sleep 30' sh \"$1\"" + juce::String (c.helperRedirection) + " &\n"
                            "while [ ! -s \"$1\" ]; do sleep 0.01; done\n" + c.rest;

        const auto result = SubprocessRunner::run (juce::StringArray ("/bin/sh", "-c", script, "sh", pidFile.getFullPathName()),
                                                   c.timeoutMs, {});

        EXPECT_EQ (result.timedOut, c.timedOut);
        EXPECT_EQ (result.output, c.output);
        EXPECT_LT (result.elapsedMs, 10000.0) << "the call waited for the helper";

        const auto helper = pidFile.loadFileAsString().getIntValue();
        ASSERT_GT (helper, 0);
        EXPECT_TRUE (testing_support::endsSoon ((pid_t) helper)) << "the helper runs on";
    }
}

TEST (SubprocessRunner, TellsAChildEndedByASignalFromOneThatExited)
{
    struct Case { const char* script; int timeoutMs; int exitCode; int terminatingSignal; bool timedOut; };

    // A shell killed by a signal reports exit code 0 with that signal in terminatingSignal. A
    // normal exit reports signal 0. The runner's own timeout kill also reports signal 0 and is
    // told apart only by timedOut.
    const Case cases[] = {
        { "printf partial; kill -KILL $$", shortLimitMs, 0, SIGKILL, false },
        { "kill -TERM $$",                 shortLimitMs, 0, SIGTERM, false },
        { "exit 3",                        shortLimitMs, 3, 0,       false },
        { "exit 0",                        shortLimitMs, 0, 0,       false },
        { "exec sleep 30",                 300,          0, 0,       true },   // the runner's own kill
    };

    for (const auto& c : cases)
    {
        const auto result = runShell (c.script, c.timeoutMs);

        EXPECT_EQ (result.exitCode, c.exitCode) << c.script;
        EXPECT_EQ (result.terminatingSignal, c.terminatingSignal) << c.script;
        EXPECT_EQ (result.timedOut, c.timedOut) << c.script;
    }
}

TEST (SubprocessRunner, ChildInputIsEmptyRatherThanThisProgramsInput)
{
    // A child sharing this input would print "read q", or block until the limit because the write
    // end is still open. Only empty input gives "end of input".
    PendingKeypressInput input;
    ASSERT_TRUE (input.ready);

    // Reading this program's input would find the pending keypress, or wait for more.
    const auto result = runShell ("if read -r line; then printf 'read %s' \"$line\"; else printf 'end of input'; fi");

    // Not timing out rules out the child waiting on this process's open pipe.
    EXPECT_FALSE (result.timedOut);
    EXPECT_EQ (result.output, "end of input");
}

TEST (SubprocessRunner, ChildHoldsNothingOfARunGoingOnInAnotherThread)
{
    // While a run is going on, its pipe is open in this process; a child started
    // meanwhile must not get a copy, or that copy keeps the other run's output open.
    const auto listOpenDescriptors = [] { return SubprocessRunner::run (juce::StringArray ("ls", "/dev/fd/"), shortLimitMs, {}); };

    const auto alone = listOpenDescriptors();
    ASSERT_EQ (alone.exitCode, 0) << alone.output;

    TempDirectory temp;
    RunInProgress other (temp.directory);
    // Waits until the other child has created its file, so that run's pipe is surely open here
    // during the second listing.
    ASSERT_TRUE (other.waitUntilStarted());

    const auto alongside = listOpenDescriptors();
    EXPECT_EQ (alongside.output, alone.output);

    // Released only after the second listing, so the two runs overlapped.
    const auto otherResult = other.finish();
    EXPECT_EQ (otherResult.exitCode, 0);
    EXPECT_FALSE (otherResult.timedOut);
}

TEST (SubprocessRunner, ParallelRunsKeepTheirOutputsAndLeaveOtherFilesAlone)
{
    // Runs on several threads while another thread keeps writing a file, as the jobs
    // of a batch do: a descriptor closed twice by a run would hit that file or
    // another run's pipe.
    constexpr int numThreads = 4;
    constexpr int runsPerThread = 10;
    // Each file is 16 chunks of 16384 bytes, 262144 bytes in all. The read-back checks that length
    // and compares the first chunk.
    constexpr size_t chunkBytes = 16384;
    constexpr int chunksPerFile = 16;

    TempDirectory temp;
    const auto writtenFile = temp.directory.getChildFile ("written.bin");
    std::atomic<bool> runsDone { false };
    std::atomic<int> filesWritten { 0 }, filesDamaged { 0 };

    std::thread writer ([&]
    {
        juce::MemoryBlock chunk (chunkBytes);

        // Fills the chunk with a varying byte pattern for the read-back to compare against.
        for (size_t i = 0; i < chunkBytes; ++i)
            chunk[i] = (char) (i * 7);

        // Keeps writing until every run has finished, and writes at least one file even if the
        // runs finish first.
        while (! runsDone || filesWritten == 0)
        {
            // FileOutputStream writes at the end of an existing file, so deleting first keeps the
            // expected size at 262144 bytes.
            writtenFile.deleteFile();
            bool ok;
            {
                juce::FileOutputStream stream (writtenFile);
                ok = stream.openedOk();

                for (int c = 0; ok && c < chunksPerFile; ++c)
                    ok = stream.write (chunk.getData(), chunk.getSize());

                stream.flush();
                ok = ok && stream.getStatus().wasOk();
            }

            juce::MemoryBlock readBack;
            ok = ok && writtenFile.loadFileAsData (readBack) && readBack.getSize() == chunkBytes * chunksPerFile
                 && memcmp (readBack.getData(), chunk.getData(), chunkBytes) == 0;

            ++filesWritten;
            filesDamaged += ok ? 0 : 1;
        }
    });

    // Each thread adds only to its own entry, and the entries are read only after every join, so
    // no lock is needed.
    std::vector<juce::StringArray> mismatches (numThreads);
    std::vector<std::thread> runners;

    for (int t = 0; t < numThreads; ++t)
        runners.emplace_back ([t, &mismatches]
        {
            for (int r = 0; r < runsPerThread; ++r)
            {
                const auto token = "job-" + juce::String (t) + "-" + juce::String (r);
                // (t + r) % 7 gives exit codes 0 to 6 that change from run to run; for example,
                // thread 2 run 3 exits 5. A result handed to the wrong run shows up as a mismatch.
                const auto exitCode = (t + r) % 7;
                const auto result = runShell ("printf %s " + token + "; printf . >&2; exit " + juce::String (exitCode));

                // The "." from standard error must follow the token, showing that both streams of
                // each run reached that run's own pipe.
                if (result.output != token + "." || result.exitCode != exitCode || result.timedOut)
                    mismatches[(size_t) t].add (token + ": " + juce::String (result.exitCode) + " " + result.output);
            }
        });

    for (auto& runner : runners)
        runner.join();

    runsDone = true;
    writer.join();

    for (const auto& threadMismatches : mismatches)
        EXPECT_EQ (threadMismatches, juce::StringArray());

    EXPECT_EQ (filesDamaged, 0) << "of " << filesWritten;
}

TEST (SubprocessRunner, LeavesNoDescriptorsOrChildrenBehind)
{
    TempDirectory temp;
    const auto executable = writeScript (temp.directory.getChildFile ("tool"), "exit 0", true);
    const auto plainFile = writeScript (temp.directory.getChildFile ("plain"), "exit 0", false);
    // Counted before any run. An equal count afterwards shows that every path closed its pipe
    // ends, including the timeout, the failed starts and the two checks.
    const auto before = openDescriptorCount();

    runShell ("printf out; printf err >&2");
    runShell ("exit 4");
    runShell ("exec sleep 30", 100);
    SubprocessRunner::run (juce::StringArray ("/nonexistent/voxmender-program"), shortLimitMs, {});
    SubprocessRunner::run (juce::StringArray ("", ""), shortLimitMs, {});
    SubprocessRunner::validateBinary (executable);
    SubprocessRunner::validateBinary (plainFile);
    SubprocessRunner::probeBinary (executable, "--version");

    // A zombie left by any of these calls would be reaped here and reported.
    EXPECT_FALSE (anyZombieChild());

    if (before.has_value())
    {
        // Compared only where the system can count descriptors.
        EXPECT_EQ (openDescriptorCount(), before);
    }
}

TEST (SubprocessRunner, ReadsAsFastAsTheChildWritesAndKeepsBothEndsOfALongOutput)
{
    // 16 MiB would take minutes at a few kilobytes per step; the limit leaves room for
    // a slow machine, not for a throttled read. Each end is cut at a whole character.
    constexpr int limitMs = 20000;
    const auto euro = juce::String (juce::CharPointer_UTF8 ("\xe2\x82\xac"));

    struct Case { const char* name; juce::String script, head, tail; int droppedBytes; };

    // Output is kept as its first and last 65536 bytes, with a marker giving the dropped count.
    // For 16777216 bytes, 16777216 - 131072 are dropped. For 100000 three-byte characters with the
    // newlines removed (300000 bytes), 65536 is not a multiple of 3, so each end keeps 21845
    // characters (65535 bytes) and 300000 - 131070 are dropped. Exactly 131072 bytes are kept
    // whole, with no marker.
    const Case cases[] = {
        { "16 MiB in one line", "head -c 16777216 /dev/zero | tr '\\0' x",
          juce::String::repeatedString ("x", 65536), juce::String::repeatedString ("x", 65536), 16777216 - 131072 },
        { "three-byte characters across both cuts", "yes '" + euro + "' | head -n 100000 | tr -d '\\n'",
          juce::String::repeatedString (euro, 21845), juce::String::repeatedString (euro, 21845), 300000 - 2 * 65535 },
        { "exactly what is kept", "head -c 131072 /dev/zero | tr '\\0' y",
          juce::String::repeatedString ("y", 131072), {}, 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto result = runShell (c.script, limitMs);

        EXPECT_FALSE (result.timedOut) << "after " << result.elapsedMs << " ms";
        EXPECT_EQ (result.exitCode, 0);

        const auto expected = c.droppedBytes == 0
                                  ? c.head + c.tail
                                  : c.head + "\n[... " + juce::String (c.droppedBytes) + " bytes of output dropped ...]\n" + c.tail;
        // Compared with == rather than EXPECT_EQ, so a failure prints only the length and the text
        // around the first cut, not megabytes.
        EXPECT_TRUE (result.output == expected) << result.output.length() << " characters: "
                                                << result.output.substring (65530, 65600);
    }
}

TEST (SubprocessRunner, AChildThatIsStoppedAndContinuedRunsOn)
{
    // A debugger, a job-control stop or a resource manager may stop a child for a moment.
    // Continued twice, in case the shell was slow to stop; the helper holds no output.
    const auto result = runShell ("( sleep 1; kill -CONT $$; sleep 2; kill -CONT $$ ) > /dev/null 2>&1 &"
                                  " kill -STOP $$; printf resumed; exit 0");

    // The shell stops itself and resumes only on the helper's SIGCONT. The stop must count as
    // neither an exit nor a timeout, and the terminating signal stays 0.
    EXPECT_EQ (result.output, "resumed");
    EXPECT_EQ (result.exitCode, 0);
    EXPECT_EQ (result.terminatingSignal, 0);
    EXPECT_FALSE (result.timedOut);
}

TEST (SubprocessRunner, AStatusCollectedElsewhereCountsAsAFailure)
{
    // With SIGCHLD ignored the system discards every child's status, good or bad.
    struct IgnoredChildSignal
    {
        IgnoredChildSignal()
        {
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            // The old action is saved in previous so the destructor can restore it.
            sigaction (SIGCHLD, &ignore, &previous);
        }

        ~IgnoredChildSignal()  { sigaction (SIGCHLD, &previous, nullptr); }

        struct sigaction previous {};
    };

    for (const auto* script : { "exit 0", "printf done; exit 7" })
    {
        SCOPED_TRACE (script);
        CapturingLogger log;
        // Declared inside the loop, so the ignored action lasts only for this pass's run.
        IgnoredChildSignal ignored;
        const auto result = runShell (script);

        // A success and exit 7 both report statusLost with exit code -1, so a lost status is never
        // read as a success.
        EXPECT_TRUE (result.statusLost);
        EXPECT_EQ (result.exitCode, -1);
        EXPECT_FALSE (result.timedOut);
        EXPECT_TRUE (log.contains ("[SubprocessRunner] Exit status lost (collected outside this program); "
                                   "the run counts as failed"));
        const auto messages = log.getMessages();
        EXPECT_TRUE (std::any_of (messages.begin(), messages.end(), [] (const juce::String& line)
                                  { return line.startsWith ("[SubprocessRunner] Exit code: -1 | Elapsed: "); }))
            << messages.joinIntoString ("\n");
    }

    // With the normal action restored, the same runner again reports exit code 7 and statusLost is
    // false.
    const auto afterwards = runShell ("exit 7");
    EXPECT_FALSE (afterwards.statusLost);
    EXPECT_EQ (afterwards.exitCode, 7);
}

TEST (SubprocessRunner, ChildGetsOnlyTheStandardStreams)
{
    // The standin program runs with this variable set for the scope. Its output is expected to
    // begin with the list of descriptors it has open.
    const testing_support::ScopedEnvironment mode ("VOXMENDER_STANDIN_MODE", "fds");

    // Opened as JUCE opens its files, without close-on-exec.
    const auto inheritable = open ("/dev/null", O_RDONLY);
    ASSERT_GE (inheritable, 0);

    const auto result = SubprocessRunner::run (juce::StringArray (VOXMENDER_STANDIN, "/nonexistent/take.wav", "--output-dir", "/nonexistent"),
                                               shortLimitMs, {});
    // Closed only after run returns, so it was open during the whole launch.
    close (inheritable);

    // Only 0, 1 and 2 may appear, so neither this descriptor nor any other reached the child.
    EXPECT_TRUE (result.output.startsWith ("open descriptors: 0 1 2\n")) << result.output;
}
