// A libFuzzer target of the reading road: each input is written to a file and taken through
// everything the program does with an input file up to its master, noise reduction off:
// the format chosen by the file's extension, the frames counted, the whole read, the
// analysis, the pre-filter and the stage chain. Built only by the fuzz build (clang, with
// AddressSanitizer and UndefinedBehaviorSanitizer); scripts/fuzz.sh builds and runs it.

#include "AudioPipeline.h"
#include "NoiseReducer.h"

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <unistd.h>

namespace
{
    /** The road logs every step; a fuzzer run would print nothing else. */
    class SilentLogger final : public juce::Logger
    {
        void logMessage (const juce::String&) override {}
    };

    /** A file of a few kilobytes can decode to hours of audio, which the stage chain then
        takes minutes over: such an input is opened and counted, but not mastered. A million
        samples take about 2 s through the sanitized chain on a development machine, too close
        to the per-input time limit for a slower CI machine; a quarter of that leaves it a
        margin of about eight.
    */
    constexpr juce::int64 maxSamplesToMaster = 1 << 18;

    bool startsWith (const std::uint8_t* data, std::size_t size, const char* magic)
    {
        const auto length = std::strlen (magic);
        return size >= length && std::memcmp (data, magic, length) == 0;
    }

    /** The extension that has the program read the bytes as the format they start like; bytes
        like none of them go to each reader in turn, by their length.
    */
    const char* extensionFor (const std::uint8_t* data, std::size_t size)
    {
        if (startsWith (data, size, "RIFF") || startsWith (data, size, "RF64"))   return ".wav";
        if (startsWith (data, size, "FORM"))                                       return ".aiff";
        if (startsWith (data, size, "fLaC") || startsWith (data, size, "ID3"))    return ".flac";
        if (startsWith (data, size, "OggS"))                                       return ".ogg";

        const char* extensions[] = { ".wav", ".aiff", ".flac", ".ogg" };
        return extensions[size % 4];
    }

    const juce::File& scratchDirectory()
    {
        static const juce::File directory = juce::File::getSpecialLocation (juce::File::tempDirectory)
                                                .getChildFile ("voxmender-fuzz-" + juce::String ((int) getpid()));
        return directory;
    }

    bool isSmallEnoughToMaster (const juce::File& input)
    {
        const auto reader = NoiseReducer::createReaderFor (input);
        return reader == nullptr || (juce::int64) reader->numChannels * reader->lengthInSamples <= maxSamplesToMaster;
    }
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    static SilentLogger silent;
    juce::Logger::setCurrentLogger (&silent);

    const auto& directory = scratchDirectory();
    directory.deleteRecursively();
    directory.createDirectory();

    const auto input = directory.getChildFile (juce::String ("take") + extensionFor (data, size));
    input.replaceWithData (data, size);

    if (isSmallEnoughToMaster (input))
    {
        AudioPipeline::Config config;
        config.denoise = false;
        AudioPipeline::process (input, directory.getChildFile ("mastered.wav"), config);
    }

    directory.deleteRecursively();
    return 0;
}
