// The files the command line names: which path each value becomes, parsed in-process
// from a known working directory.

#include <gtest/gtest.h>

#include "Main.h"

#include <iostream>
#include <sstream>
#include <string>
#include <utility>

namespace
{
    /** Makes a fresh directory the current one for the object's lifetime. */
    struct ScopedWorkingDirectory
    {
        // Member initializers run before this body, so previous already holds the caller's working
        // directory when the switch below happens.
        ScopedWorkingDirectory()
        {
            directory.createDirectory();
            directory.setAsCurrentWorkingDirectory();
        }

        ~ScopedWorkingDirectory()
        {
            // The previous directory is restored first, so the process is not left inside the
            // folder that the next line deletes.
            previous.setAsCurrentWorkingDirectory();
            // Deleting the uniquely named parent removes "work" as well. Because "work" sits one
            // level down, a value such as "../x" resolves inside this unique folder and not in the
            // shared temporary directory.
            directory.getParentDirectory().deleteRecursively();
        }

        // Read while the members are initialized, before the constructor body makes directory
        // current.
        const juce::File previous = juce::File::getCurrentWorkingDirectory();
        const juce::File directory = juce::File::getSpecialLocation (juce::File::tempDirectory)
                                         .getChildFile ("voxmender-arguments-" + juce::Uuid().toDashedString())
                                         .getChildFile ("work");
    };

    /** Everything written to std::cerr while the object lives; JUCE's debug assertions land there. */
    struct CapturedStandardError
    {
        // Moves std::cerr onto the string stream's buffer. text is declared before previous, so
        // text is already constructed when its buffer is handed over.
        CapturedStandardError() : previous (std::cerr.rdbuf (text.rdbuf())) {}
        // The old buffer is put back before text is destroyed, so later writes to std::cerr never
        // reach a dead stream.
        ~CapturedStandardError()  { std::cerr.rdbuf (previous); }

        std::ostringstream text;
        std::streambuf* const previous;
    };

    // Which directory the expected path starts from; none means rest is already the whole path.
    enum class Base { none, home, workingDirectory, parentDirectory };

    struct PathCase
    {
        const char* value;
        Base base;
        const char* rest;   // the path after the base, or the whole path without one
    };

    // Each value is given to every path option at once. Worked examples: "/abs/dir/" loses its
    // trailing slash, "./../x" becomes the working directory's parent plus "/x", and "a/../b"
    // collapses to the working directory plus "/b".
    const PathCase pathCases[] =
    {
        { "~/x",          Base::home,             "/x" },
        { "~",            Base::home,             "" },
        { "/abs/take.wav", Base::none,            "/abs/take.wav" },
        { "/abs/dir/",    Base::none,             "/abs/dir" },
        { "rel/x",        Base::workingDirectory, "/rel/x" },
        { "./x",          Base::workingDirectory, "/x" },
        { "../x",         Base::parentDirectory,  "/x" },
        { "./../x",       Base::parentDirectory,  "/x" },
        { "a/../b",       Base::workingDirectory, "/b" },
    };

    // Builds the expected full path by putting the base's full path in front of rest. For "~",
    // rest is empty, so the result is the home directory itself.
    juce::String expectedPath (const PathCase& c, const juce::File& workingDirectory)
    {
        switch (c.base)
        {
            case Base::home:             return juce::File::getSpecialLocation (juce::File::userHomeDirectory).getFullPathName() + c.rest;
            case Base::workingDirectory: return workingDirectory.getFullPathName() + c.rest;
            case Base::parentDirectory:  return workingDirectory.getParentDirectory().getFullPathName() + c.rest;
            case Base::none:             break;
        }

        // Base::none breaks out of the switch to here and returns rest unchanged, because rest is
        // already absolute.
        return c.rest;
    }

    CLIArgs parseEveryPathOption (const juce::String& value)
    {
        // The first entry takes the place of argv[0]. parseArguments receives the whole array,
        // program name included.
        juce::StringArray args ("voxmender-audio-engine");

        // One value is shared by all four options, so a single parse shows whether each option
        // resolves it the same way.
        for (const char* option : { "--input", "--output", "--input-dir", "--output-dir" })
        {
            args.add (option);
            args.add (value);
        }

        return parseArguments (args);
    }
}

TEST (CommandLinePaths, EveryPathOptionTakesTheValueFromTheWorkingDirectoryOrAsItStands)
{
    const ScopedWorkingDirectory scoped;
    // Read after scoped has switched directories, so this is the fresh "work" folder that relative
    // values resolve against.
    const auto workingDirectory = juce::File::getCurrentWorkingDirectory();

    for (const auto& c : pathCases)
    {
        SCOPED_TRACE (c.value);

        // A new capture for each case, so assertion text printed for one value fails only that
        // value's last check.
        const CapturedStandardError standardError;
        const auto parsed = parseEveryPathOption (c.value);
        const auto expected = expectedPath (c, workingDirectory);

        EXPECT_TRUE (parsed.valid);
        EXPECT_EQ (parsed.inputFile.getFullPathName(),  expected);
        EXPECT_EQ (parsed.outputFile.getFullPathName(), expected);
        EXPECT_EQ (parsed.inputDir.getFullPathName(),   expected);
        EXPECT_EQ (parsed.outputDir.getFullPathName(),  expected);
        // Parsing any of these values must print nothing, including debug assertions.
        EXPECT_EQ (standardError.text.str(), "");
    }
}

TEST (CommandLinePaths, EmptyValueIsNotGiven)
{
    const ScopedWorkingDirectory scoped;
    // An empty value leaves every path at a default File. With no input or output given, the parse
    // fails with the complaint about incomplete options.
    const auto parsed = parseEveryPathOption ("");

    EXPECT_EQ (parsed.inputFile,  juce::File());
    EXPECT_EQ (parsed.outputFile, juce::File());
    EXPECT_EQ (parsed.inputDir,   juce::File());
    EXPECT_EQ (parsed.outputDir,  juce::File());
    EXPECT_FALSE (parsed.valid);
    EXPECT_EQ (parsed.errorMessage, "Must specify either --input/--output or --input-dir/--output-dir.");
}

//==============================================================================
namespace
{
    CLIArgs parseTarget (const char* value)
    {
        // Input and output are complete and valid, so the target value alone decides whether
        // parsing succeeds.
        return parseArguments ({ "voxmender-audio-engine", "--target-lufs", value, "--input", "a.wav", "--output", "b.wav" });
    }
}

TEST (CommandLineLoudnessTarget, OnlyALoudnessAMeterCanMeasureIsAccepted)
{
    // The values read as they always have; only what they read as decides.
    const std::pair<const char*, float> accepted[] = {
        { "-70", -70.0f }, { "0", 0.0f }, { "-23", -23.0f }, { "-16,5", -16.0f }, { "loud", 0.0f },
    };

    // Worked cases: "-16,5" reads as -16 because reading stops at the comma, and "loud" reads as
    // 0. Both fall within -70..0, so both are accepted.
    for (const auto& [value, target] : accepted)
    {
        SCOPED_TRACE (value);
        const auto parsed = parseTarget (value);

        EXPECT_TRUE (parsed.valid) << parsed.errorMessage;
        EXPECT_EQ (parsed.targetLUFS, target);
    }

    // These values lie just past either bound, far out of range, or are not finite, and all are
    // refused. The message repeats each value exactly as it was given.
    for (const char* value : { "-70.01", "0.01", "-150", "-180", "200", "1e30", "nan", "inf", "-inf" })
    {
        SCOPED_TRACE (value);
        const auto parsed = parseTarget (value);

        EXPECT_FALSE (parsed.valid);
        EXPECT_EQ (parsed.errorMessage, juce::String ("--target-lufs must be between -70 and 0 LUFS: ") + value);
    }
}

//==============================================================================
// A quoted "~/bin/df3" reaches the program unexpanded; the other paths expand it, and so do
// these. Everything else stays as given: a bare name is looked up on the search path.
TEST (CommandLineProgramPaths, ExpandALeadingTildeAndKeepEverythingElseAsGiven)
{
    const ScopedWorkingDirectory scoped;
    // The home directory is read from the system, so the expected expansion matches what the
    // parser itself sees.
    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getFullPathName();

    // "a~/df3" keeps its tilde because the tilde is not leading. "bin/df3" is not resolved against
    // the working directory. An empty value stays empty and does not make the parse invalid.
    const std::pair<const char*, juce::String> cases[] = {
        { "~/bin/df3",  home + "/bin/df3" },
        { "~",          home },
        { "df3",        "df3" },
        { "bin/df3",    "bin/df3" },
        { "/opt/df3",   "/opt/df3" },
        { "a~/df3",     "a~/df3" },
        { "",           "" },
    };

    for (const auto& [value, expected] : cases)
    {
        SCOPED_TRACE (value);
        // Both program options get the same value, and the complete input and output keep the rest
        // of the line acceptable.
        const auto parsed = parseArguments ({ "voxmender-audio-engine", "--deepfilter-path", value, "--ffmpeg-path", value,
                                              "--input", "a.wav", "--output", "b.wav" });

        EXPECT_TRUE (parsed.valid) << parsed.errorMessage;
        EXPECT_EQ (parsed.deepFilterPath, expected);
        EXPECT_EQ (parsed.ffmpegPath, expected);
    }
}
