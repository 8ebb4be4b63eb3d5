#pragma once

#include <juce_core/juce_core.h>

#include <memory>

namespace juce
{
    class AudioFormatReader;
}

/** Denoises a WAV file through the outside DeepFilterNet3 program.

    DeepFilterNet3 is fed audio at the model's rate; a file at another rate is
    resampled by FFmpeg on the way in and converted back on the way out. Whatever
    goes wrong, the caller gets audio to go on with: the denoised target, or the
    input itself unchanged.

    Holds only static functions; calls for different files may run at the same
    time, each working in a directory of its own.
*/
class NoiseReducer
{
public:
    /** What produced a result's outputFile. */
    enum Engine : juce::int32
    {
        deepFilterNet3 = 0,
        passthrough    = 1
    };

    /** The settings of one call. */
    struct Config
    {
        juce::String deepFilterPath;        // the DeepFilterNet3 program, passed on unchanged
        juce::String ffmpegPath;            // the FFmpeg program, passed on unchanged
        int modelSampleRate = 48000;        // the rate DeepFilterNet3 is fed
        float attenuationLimitDB = 100.0f;  // below 100 it limits DeepFilterNet3's attenuation
    };

    /** The outcome of one call. */
    struct Result
    {
        bool success = false;
        Engine engine = passthrough;
        juce::File outputFile;              // the audio to go on with
        juce::String errorMessage;
        double processingTimeMs = 0.0;
    };

    /** Denoises inputFile into targetFile. Never fails: when DeepFilterNet3 cannot
        deliver, the result is a passthrough naming inputFile as the audio to use.
    */
    static Result process (const juce::File& inputFile, const juce::File& targetFile, const Config& config);

    /** Runs DeepFilterNet3 (with FFmpeg around it when the rates differ) and puts its
        output at targetFile; success is false, with the reason, when it cannot, or when
        what it hands back does not have the input's channels, rate and length. A length
        off by less than 10 ms is cut, or padded with silence, to the input's own; nothing
        at all handed back for audio that holds something is no match.
    */
    static Result runDeepFilterNet3 (const juce::File& inputFile, const juce::File& targetFile, const Config& config);

    /** Has FFmpeg write inputFile as 16-bit PCM at sampleRate into resampledFile, or as
        32-bit float with floatSamples, for audio that 16 bits would clip or round;
        true when FFmpeg exited by itself with 0 in time and left a non-empty file.
        When whyNot is given, it receives a note for a failure message when the path was
        not given or FFmpeg ran out of time (" (...)"), and is emptied otherwise.
    */
    static bool resampleWav (const juce::File& inputFile, const juce::File& resampledFile,
                             int sampleRate, const juce::String& ffmpegPath, bool floatSamples = false,
                             juce::String* whyNot = nullptr);

    /** A reader for an audio file from outside, or nothing when the file is not one the
        program can read whole: a WAV (RIFF or RF64), AIFF or AIFC file of samples stored as
        they are, an Ogg Vorbis file or one inside a WAV file, or a FLAC file, chosen by the
        file's extension. Opening it costs time and memory in proportion to its size, whatever
        its header claims, and no metadata chunk of a WAV or AIFF file is ever parsed.

        The reader's lengthInSamples is what the file really holds: for stored samples the
        whole frames whose bytes are there (never more than the header declares), for FLAC
        and Ogg Vorbis what the decoder delivers, counted by decoding the file once without
        keeping the audio. A file whose format chunk or sample data is missing, cut short or
        of a sample the readers cannot decode gets no reader.
    */
    static std::unique_ptr<juce::AudioFormatReader> createReaderFor (const juce::File& file);

    /** Integer samples of more than 16 bits, or float: audio that 16-bit PCM would round,
        or clip at full scale, and so is carried between the steps as 32-bit float.
    */
    static bool holdsMoreThan16Bits (const juce::AudioFormatReader& reader) noexcept;

    /** Makes a directory named prefix plus a fresh unique id inside parent, and only a new
        one: a name that already exists, whoever made it, is never shared, so another id is
        drawn. An empty file when none could be made. The work directories of a call are
        made this way, the road's as well as this class's own.
    */
    static juce::File createOwnDirectory (const juce::File& parent, const juce::String& prefix);

    NoiseReducer() = delete;
};
