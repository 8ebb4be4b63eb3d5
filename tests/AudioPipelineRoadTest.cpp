// One file's whole road through AudioPipeline::process: short generated speech-like
// recordings, the denoiser stand-in and the real FFmpeg; what the log says, which
// files are left where, and what the output holds.

#include <gtest/gtest.h>

#include "AudioPipeline.h"
#include "TestFiles.h"
#include "TestSupport.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace
{
    /** When set, someone else takes the name of the next work directory just before the road
        asks for it, and puts a file of theirs in it.
    */
    std::atomic<bool> takeNextWorkDirectoryName { false };
    std::string takenWorkDirectory;
}

#if defined (__GLIBC__)
// Every mkdir of the test program comes through here, so that a test can have a name taken
// first; otherwise it is the system's own.
extern "C" int mkdir (const char* path, mode_t mode) __THROW
{
    const auto* slash = std::strrchr (path, '/');
    const std::string name (slash != nullptr ? slash + 1 : path);

    // The name test comes first, so a mkdir whose last path component does not start with
    // "_pipeline_work_" never clears the flag. exchange(false) tests and clears the flag in one
    // step, so only the first matching call after the flag is set is intercepted, even when
    // several threads make directories at once.
    if (name.rfind ("_pipeline_work_", 0) == 0 && takeNextWorkDirectoryName.exchange (false))
    {
        // Records the path, makes the directory and creates an empty file in it. mkdirat with
        // AT_FDCWD acts as mkdir on the same path without calling this function again, which a
        // plain mkdir call here would do.
        takenWorkDirectory = path;
        ::mkdirat (AT_FDCWD, path, mode);
        ::close (::open ((takenWorkDirectory + "/someone else's").c_str(), O_CREAT | O_WRONLY, 0644));
    }

    // For an intercepted name the directory now already exists, so this second mkdirat fails and
    // the caller sees its chosen name as taken. Every other path gets the system's own result.
    return ::mkdirat (AT_FDCWD, path, mode);
}
#endif

namespace
{
    using namespace testing_support;

    // The working rate. twoSeconds is two seconds at this rate: 2 × 48000 = 96000 frames.
    constexpr double rate = 48000.0;
    constexpr int twoSeconds = 96000;

    /** -5.5 dBFS, the peak every finished recording is trimmed to. */
    const float outputPeak = std::pow (10.0f, -0.275f);

    /** One step of a 16-bit sample. */
    constexpr float lsb16 = 1.0f / 32768.0f;

    // Forty "=" characters, the line a run's log both starts and ends with.
    const juce::String rule = juce::String::repeatedString ("=", 40);

    /** Lines that start with the prefix. */
    juce::StringArray linesStartingWith (const juce::StringArray& lines, const juce::String& prefix)
    {
        juce::StringArray found;

        // The comparison is case-sensitive, and the lines keep their original order.
        for (const auto& line : lines)
            if (line.startsWith (prefix))
                found.add (line);

        return found;
    }

    bool hasLineStartingWith (const juce::StringArray& lines, const juce::String& prefix)
    {
        // True when at least one line starts with the prefix.
        return ! linesStartingWith (lines, prefix).isEmpty();
    }

    /** Fails for the first expected line that does not follow the ones before it. */
    void expectInOrder (const juce::StringArray& lines, const juce::StringArray& expected)
    {
        // Each search starts just past the previous match, so each expected line must come later
        // than the one before it. Any number of other lines may sit between them.
        int from = 0;

        for (const auto& line : expected)
        {
            const auto at = lines.indexOf (line, false, from);
            // A fatal assertion in a void helper returns only from this helper. The test body goes
            // on after the failure is recorded.
            ASSERT_GE (at, 0) << "missing, or out of order: " << line;
            from = at + 1;
        }
    }

    /** The four-character chunk ids of a RIFF file, in order. */
    juce::StringArray chunkIdsOf (const juce::File& file)
    {
        juce::StringArray ids;
        juce::FileInputStream in (file);
        // Skips the 12-byte RIFF header: "RIFF", the 32-bit file size and "WAVE".
        in.setPosition (12);

        // Each chunk has a 4-byte id and a 4-byte length. The loop stops once fewer than 8 bytes
        // remain.
        while (in.getPosition() + 8 <= in.getTotalLength())
        {
            // Five zeroed bytes, so the four id characters always end with a terminator.
            char id[5] = {};
            in.read (id, 4);
            // JUCE's readInt reads little-endian, as RIFF stores it. Casting through uint32 keeps
            // lengths above 2^31 positive.
            const auto length = (juce::int64) (juce::uint32) in.readInt();
            ids.add (id);
            // Odd lengths are followed by one pad byte. A 16-byte "fmt " chunk starting at 12 puts
            // the next chunk at 12 + 8 + 16 = 36; a 17-byte one puts it at 38.
            in.setPosition (in.getPosition() + length + (length & 1));
        }

        return ids;
    }

    //==============================================================================
    class AudioPipelineRoadTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            // A fatal failure in SetUp stops the test before its body runs, so no test runs
            // without FFmpeg.
            ASSERT_TRUE (findFFmpeg().isNotEmpty()) << "FFmpeg is needed for these tests and was not found";
            directory.createDirectory();
            // Points the denoiser at the VOXMENDER_STANDIN program and FFmpeg at the binary that
            // was found. Tests that need other behaviour replace deepFilterPath with a script.
            config.deepFilterPath = VOXMENDER_STANDIN;
            config.ffmpegPath = findFFmpeg();
        }

        void TearDown() override
        {
            // Clearing the protected inputs keeps a list set by one test from applying to the
            // calls of later tests.
            directory.deleteRecursively();
            AudioPipeline::protectRunInputs ({});
        }

        void writeSpeech (const juce::File& file, int numChannels = 1, double sampleRate = rate,
                          juce::int64 seed = 42)
        {
            // The length is twice the given sample rate, two seconds at any rate. The seed picks
            // the signal, so different seeds give different takes.
            writeWav (file, makeSpeechLike (numChannels, (int) (2 * sampleRate), sampleRate, seed), sampleRate);
        }

        /** Starts the directory afresh for the next case of a table. */
        void resetDirectory()
        {
            // Clearing the log as well means each case of a table checks only the lines of its own
            // run.
            directory.deleteRecursively();
            directory.createDirectory();
            log.clear();
        }

        // Uses the fixture's take.wav, mastered.wav and config. Tests that need other paths call
        // AudioPipeline::process directly.
        AudioPipeline::Result run()   { return AudioPipeline::process (input, output, config); }

        // A fresh Uuid gives each test its own directory, so separate test processes never share
        // files.
        const juce::File directory = juce::File::getSpecialLocation (juce::File::tempDirectory)
                                         .getChildFile ("voxmender-road-" + juce::Uuid().toString());
        const juce::File input = directory.getChildFile ("take.wav");
        const juce::File output = directory.getChildFile ("mastered.wav");
        // The stage files take fixed names beside the output. The feed is named after the input's
        // stem, here "take" + "_asr_feed.wav".
        const juce::File prefiltered = directory.getChildFile ("_stage0_prefiltered.wav");
        const juce::File denoised = directory.getChildFile ("_stage1_denoised.wav");
        const juce::File feed = directory.getChildFile ("take_asr_feed.wav");

        CapturingLogger log;
        AudioPipeline::Config config;
    };
}

//==============================================================================
TEST_F (AudioPipelineRoadTest, DefaultRunLogsEveryStepAndLeavesTheListedFiles)
{
    writeSpeech (input);
    const auto result = run();

    // A successful run leaves the error message empty, not just unread.
    EXPECT_TRUE (result.success) << result.errorMessage;
    EXPECT_EQ (result.errorMessage, "");
    EXPECT_EQ (result.denoiseEngine, "DeepFilterNet3");
    // The analysis is reported as JSON whose first key is integratedLUFS.
    EXPECT_TRUE (result.analysisJSON.startsWith ("{\"integratedLUFS\":")) << result.analysisJSON;
    EXPECT_GT (result.processingTimeMs, 0.0);

    const auto lines = log.getMessages();
    // The whole log is framed by the rule line, first and last.
    EXPECT_EQ (lines[0], rule);
    EXPECT_EQ (lines[lines.size() - 1], rule);

    // The order here is the order the road runs. The pre-filter (1.5) comes before noise reduction
    // (1), the feed is exported before the audio is loaded for the chain, and EQ (3) runs before
    // the leveler (2).
    expectInOrder (lines, {
        "[AudioPipeline] Processing: " + input.getFullPathName(),
        "[AudioPipeline] Denoise=ON Compressor=ON EQ=ON Voice=Male",
        "[AudioPipeline] Pass 1: Offline Analysis",
        "[AudioPipeline] Stage 1.5: Pre-Filtering (HPF & Grid Hum)",
        "[AudioPipeline/PreFilter] Applied HPF at 90Hz",
        "[AudioPipeline] Stage 1: Noise Reduction",
        "[AudioPipeline] Denoise complete. Engine: DeepFilterNet3",
        "[AudioPipeline/ASR Hook] Exported ASR feed to: take_asr_feed.wav",
        "[AudioPipeline] Loaded audio: 1ch, 48000Hz, 96000 samples (2.00s)",
        "[AudioPipeline] Stage 1.6: Pre-Gain Leveling (Target: -18.0 LUFS)",
        "[AudioPipeline] Stage 1.7: Dynamic De-esser",
        "[AudioPipeline] Stage 1.8: Downward Expander",
        "[AudioPipeline] Stage 3: Corrective & Enhancement EQ (Male)",
        "[AudioPipeline] Stage 2: Opto-Style Serial Leveler",
        "[AudioPipeline] Stage 4: Harmonic Saturation",
        "[AudioPipeline] Stage 5: Broadcast Normalization (Target: -18.0 LUFS)",
        "[AudioPipeline] Stage 6: True Peak Limiter",
        "[GainStaging] Peak after Limiter & Output Trim: -5.50 dBFS",
    });

    // The AutoMap line follows the first analysis report and comes before the pre-filter.
    const auto autoMap = linesStartingWith (lines, "[AutoMap] DF3 Atten=");
    // Exactly one mapping of analysis to settings per run.
    ASSERT_EQ (autoMap.size(), 1);
    // The attenuation and ratio are printed with ".0", the others as the code formats them. The
    // final false makes the match case-sensitive.
    EXPECT_TRUE (autoMap[0].matchesWildcard ("[AutoMap] DF3 Atten=*.0 Comp Ratio=*.0:1 MudCut=*dB EQ Air=*dB Sibilance=*dBFS", false))
        << autoMap[0];
    // The mapping must be decided before any filtering, since it sets the denoiser's limit.
    EXPECT_LT (lines.indexOf (autoMap[0]), lines.indexOf ("[AudioPipeline] Stage 1.5: Pre-Filtering (HPF & Grid Hum)"));

    juce::StringArray peakNames;

    for (const auto& line : linesStartingWith (lines, "[GainStaging] Peak after "))
        peakNames.add (line.fromFirstOccurrenceOf ("after ", false, false).upToFirstOccurrenceOf (": ", false, false));

    // Nine peak reports, one after the load and one after each stage, in the order the stages run.
    EXPECT_EQ (peakNames, juce::StringArray ({ "File Load", "PreGain", "De-esser", "Expander", "Corrective/Enhancement EQ",
                                                "Compressor", "Saturation", "Final Normalization", "Limiter & Output Trim" }));

    // The analyzer runs three times in one default run.
    EXPECT_EQ (linesStartingWith (lines, "[AudioAnalyzer] Pass 1").size(), 3) << "three analyses";
    EXPECT_EQ (linesStartingWith (lines, "[AudioPipeline] COMPLETE. Total time: ").size(), 1);

    // The stage files and the feed are beside the output; nothing of the call's own work is left.
    EXPECT_EQ (listTree (directory), juce::StringArray ({ "_stage0_prefiltered.wav", "mastered.wav", "take.wav",
                                                          "take_asr_feed.wav" }));
    // The feed's peak must be half the prefiltered peak, which is what this check expects the
    // configured denoiser to produce. That shows the feed was taken after denoising. Two 16-bit
    // steps allow for rounding in both files.
    EXPECT_NEAR (peakOf (readWav (feed)), 0.5f * peakOf (readWav (prefiltered)), 2 * lsb16) << "the feed is the denoised audio";
}

TEST_F (AudioPipelineRoadTest, OutputIs16BitAtTheWorkingRateWithItsPeakAtMinus5Point5)
{
    struct Case { const char* name; int numChannels; double sampleRate; bool denoise; };

    const Case cases[] = {
        { "mono 48 kHz, denoised",                  1, 48000.0, true  },
        { "stereo 44.1 kHz, resampled around DF3",  2, 44100.0, true  },
        { "stereo 22.05 kHz, no denoising",         2, 22050.0, false },
    };

    for (const auto& c : cases)
    {
        // SCOPED_TRACE attaches the case name to every failure in this iteration.
        SCOPED_TRACE (c.name);
        resetDirectory();
        writeSpeech (input, c.numChannels, c.sampleRate);
        // The 22.05 kHz case skips the denoiser, so it also checks the road that never leaves the
        // take's rate.
        config.denoise = c.denoise;

        const auto result = run();
        ASSERT_TRUE (result.success) << result.errorMessage;

        const auto mastered = readWav (output);
        // The output returns to the take's rate even when the audio went through 48 kHz for the
        // denoiser, as in the 44.1 kHz case.
        EXPECT_EQ (mastered.sampleRate, c.sampleRate);
        EXPECT_EQ (mastered.bitsPerSample, 16);
        EXPECT_EQ (mastered.buffer.getNumChannels(), c.numChannels);
        EXPECT_EQ (mastered.buffer.getNumSamples(), (int) (2 * c.sampleRate));
        // outputPeak is 10^(-5.5/20) = 10^(-0.275) ≈ 0.531. The master must land within one 16-bit
        // step of it.
        EXPECT_NEAR (peakOf (mastered), outputPeak, lsb16);

        // Only format, data and padding chunks may appear, so any LIST or other metadata chunk
        // fails the test.
        for (const auto& id : chunkIdsOf (output))
            EXPECT_TRUE (id == "fmt " || id == "data" || id == "JUNK") << "metadata chunk " << id;
    }
}

TEST_F (AudioPipelineRoadTest, SilenceTakesNoGainAndNoTrim)
{
    writeWav (input, makeSilence (1, twoSeconds), rate);
    // Denoising is off, so the silence reaches the chain unchanged.
    config.denoise = false;

    const auto result = run();
    ASSERT_TRUE (result.success) << result.errorMessage;

    const auto lines = log.getMessages();
    // A silent take gets no pre-gain, normalization or output trim, so none of their log lines
    // appear.
    EXPECT_FALSE (hasLineStartingWith (lines, "[AudioPipeline/PreGain] "));
    EXPECT_FALSE (hasLineStartingWith (lines, "[AudioPipeline/Normalization] "));
    EXPECT_FALSE (hasLineStartingWith (lines, "[AudioPipeline/OutputTrim] "));
    // The threshold is the silent noise floor of -144 dB plus 3. This is the same offset the
    // mapping table expects, as in -60 giving -57.
    EXPECT_TRUE (lines.contains ("[AudioPipeline/Expander] Applied Downward Expander (Threshold=-141.0dB, Ratio=2:1)"));
    // The de-esser threshold sits at its -40 dB floor because silence has no sibilance to place it
    // higher.
    EXPECT_TRUE (lines.contains ("[AudioPipeline/DeEsser] Applied LR-5kHz Crossover De-esser (Threshold=-40.0dB)"));
    // The peak reports are still all written for silence.
    EXPECT_EQ (linesStartingWith (lines, "[GainStaging] Peak after ").size(), 9);

    for (const auto& line : linesStartingWith (lines, "[GainStaging] Peak after "))
        EXPECT_TRUE (line.endsWith (": -144.00 dBFS")) << line;

    // The master stays exactly zero, with no dither or offset added.
    EXPECT_EQ (peakOf (readWav (output)), 0.0f);
}

//==============================================================================
TEST (AudioPipelineAutoMap, BoundariesAreStrictAndNaNTakesTheLastChoice)
{
    // Each row sits just on or just past a boundary. SNR 15 against 14.999 and 30 against 30.001,
    // crest 18 against 18.001, tilt -3 against -3.001 and 3 against 3.001.
    const auto nan = std::numeric_limits<double>::quiet_NaN();

    struct Case
    {
        double snr, crest, tilt, noiseFloor;
        float attenuation, ratio, drive, mudCut, air, presence, expanderBase;
    };

    // In every row the table expects the expander base at the noise floor plus 3 dB. A crest
    // factor above 18 gives ratio 4 and drive 0.5. Tilt below -3 gives a -3 dB mud cut and +4 dB
    // air, and tilt above 3 gives -2 dB air and 1 dB presence. NaN takes the values of the middle
    // rows.
    const Case cases[] = {
        //  snr      crest    tilt    floor      atten  ratio  drive  mud    air    pres  base
        { 14.999,    18.0,    -3.0,   -60.0,     15.0f, 2.0f, 0.2f,  0.0f,  2.0f, 3.0f, -57.0f },
        { 15.0,      18.001,  -3.001, -70.0,     12.0f, 4.0f, 0.5f, -3.0f,  4.0f, 3.0f, -67.0f },
        { 30.0,      0.0,     3.0,    -144.0,    12.0f, 2.0f, 0.2f,  0.0f,  2.0f, 3.0f, -141.0f },
        { 30.001,    25.0,    3.001,  -50.5,     10.0f, 4.0f, 0.5f,  0.0f, -2.0f, 1.0f, -47.5f },
        { nan,       nan,     nan,    -80.0,     12.0f, 2.0f, 0.2f,  0.0f,  2.0f, 3.0f, -77.0f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "snr " << c.snr << ", crest " << c.crest << ", tilt " << c.tilt);

        // Only these four fields are set; every other field keeps its default.
        AudioAnalyzer::AnalysisResult analysis;
        analysis.snrDB = c.snr;
        analysis.crestFactorDB = c.crest;
        analysis.spectralTiltDB = c.tilt;
        analysis.noiseFloorDBFS = c.noiseFloor;

        const auto settings = AudioPipeline::mapAnalysisToSettings (analysis);
        // Exact float equality holds because the mapping picks fixed constants, except for the
        // base, which is floor + 3.
        EXPECT_EQ (settings.attenuationLimitDB, c.attenuation);
        EXPECT_EQ (settings.compRatio, c.ratio);
        EXPECT_EQ (settings.saturationDriveDB, c.drive);
        EXPECT_EQ (settings.mudCutDB, c.mudCut);
        EXPECT_EQ (settings.eqAirDB, c.air);
        EXPECT_EQ (settings.presenceDB, c.presence);
        EXPECT_EQ (settings.expanderBaseDB, c.expanderBase);
    }

    // Without an analysis: no limit for the denoiser and the fixed drive of 2 dB.
    const AudioPipeline::AutoMapSettings fallback;
    // A default-constructed AutoMapSettings holds these values without any analysis being run.
    EXPECT_EQ (fallback.attenuationLimitDB, 100.0f);
    EXPECT_EQ (fallback.saturationDriveDB, 2.0f);
    EXPECT_EQ (fallback.expanderBaseDB, -60.0f);
    EXPECT_EQ (fallback.eqAirDB, 2.0f);
    EXPECT_EQ (fallback.presenceDB, 3.0f);
    EXPECT_EQ (fallback.mudCutDB, 0.0f);
}

//==============================================================================
TEST (AudioPipelineStageChain, ThresholdsMoveByTheUncappedDistanceToTheTarget)
{
    // A recording far below the target: the pre-gain stops at +12 dB, the thresholds measured
    // before it move by the whole distance. Without the pre-gain only the de-esser's moves.
    const auto quiet = [] { auto b = makeSpeechLike (1, twoSeconds, rate); b.applyGain (0.02f); return b; }();

    // The analysis works on a copy, so the quiet buffer the loop starts from stays as generated.
    juce::AudioBuffer<float> copy (quiet);
    AudioAnalyzer::AnalysisResult measured;
    {
        // The logger exists only for this block, while the analysis runs.
        CapturingLogger quietLog;
        measured = AudioAnalyzer::analyze (copy, rate);
    }

    AudioPipeline::Config config;
    AudioPipeline::AutoMapSettings settings;
    // A base well above the quiet take's level, so a moved threshold shows clearly in the logged
    // text.
    settings.expanderBaseDB = -50.0f;

    const auto inputLUFS = (float) measured.integratedLUFS;
    // Target minus measured loudness. A take scaled by 0.02, about -34 dB, ends up more than 20 dB
    // below -18 LUFS, beyond the 12 dB that pre-gain may add.
    const auto offset = config.targetLUFS - inputLUFS;
    ASSERT_GT (offset, 20.0f);

    // One decimal in fixed notation; the false turns off scientific notation. The text must match
    // the log exactly.
    const auto oneDecimal = [] (float value) { return juce::String (value, 1, false); };
    // The threshold the test expects: sibilance moved by the full offset, minus 2 dB, and never
    // below -40 dB.
    const auto deEsserThreshold = juce::jmax ((float) (measured.sibilanceDBFS + offset) - 2.0f, -40.0f);
    // At the -40 floor both loop passes would log the same number and show nothing about the
    // offset.
    ASSERT_GT (deEsserThreshold, -40.0f) << "the sibilance must be loud enough to show the offset";

    for (const int bypass : { 0, 1 })
    {
        SCOPED_TRACE (bypass);
        CapturingLogger log;
        // Bypass 0 runs every stage; bypass 1 skips only the pre-gain.
        config.bypassStage = bypass;
        auto buffer = quiet;
        AudioPipeline::Result result;

        ASSERT_TRUE (AudioPipeline::runStageChain (buffer, rate, config, settings, result, 0.0));

        const auto lines = log.getMessages();
        // With the pre-gain running, the applied gain is capped at 12.0 dB even though the offset
        // is larger.
        EXPECT_EQ (lines.contains ("[AudioPipeline/PreGain] Input LUFS: " + oneDecimal (inputLUFS) + " -> Applying 12.0dB"),
                   bypass == 0);
        // The de-esser threshold is the same in both passes. It moves by the whole offset whether
        // or not the gain was applied.
        EXPECT_TRUE (lines.contains ("[AudioPipeline/DeEsser] Applied LR-5kHz Crossover De-esser (Threshold="
                                     + oneDecimal (deEsserThreshold) + "dB)"));
        // The expander threshold moves with the pre-gain only. With an offset of 22 dB it reads
        // -28.0 dB with pre-gain and stays at -50.0 dB without.
        EXPECT_TRUE (lines.contains ("[AudioPipeline/Expander] Applied Downward Expander (Threshold="
                                     + oneDecimal (bypass == 0 ? -50.0f + offset : -50.0f) + "dB, Ratio=2:1)"));
    }
}

TEST (AudioPipelineStageChain, LoudRecordingIsTurnedDownByTheFullDifference)
{
    auto buffer = makeSpeechLike (2, twoSeconds, rate);
    // Five times is about +14 dB, enough to put the take above -10 LUFS.
    buffer.applyGain (5.0f);

    juce::AudioBuffer<float> copy (buffer);
    CapturingLogger log;
    const auto inputLUFS = (float) AudioAnalyzer::analyze (copy, rate).integratedLUFS;
    ASSERT_GT (inputLUFS, -10.0f);
    // Clearing the log drops the analysis lines logged above, so only the chain's own lines are
    // searched.
    log.clear();

    AudioPipeline::Config config;
    AudioPipeline::Result result;
    // Default settings, from braces.
    ASSERT_TRUE (AudioPipeline::runStageChain (buffer, rate, config, {}, result, 0.0));

    // Turning down is not capped as turning up is. A take at -8.3 LUFS is logged as applying
    // -9.7dB, the whole distance to -18.
    EXPECT_TRUE (log.contains ("[AudioPipeline/PreGain] Input LUFS: " + juce::String (inputLUFS, 1, false)
                               + " -> Applying " + juce::String (-18.0f - inputLUFS, 1, false) + "dB"));
    // After every stage the peak of the first channel still lands on the output level.
    EXPECT_NEAR (buffer.getMagnitude (0, twoSeconds), outputPeak, 1.0e-6f);
}

TEST (AudioPipelineStageChain, NonFiniteSamplesAreCountedPastTheRangeOfAnInt)
{
    // 2^31 NaN samples, from 32768 channels that all read one block of 65536: an int count
    // wraps there, and at 2^32 it would read as none at all.
    constexpr int numChannels = 32768, numSamples = 65536;
    // A single block of 65536 NaNs, about 256 KB, serves every channel.
    std::vector<float> nans ((size_t) numSamples, std::numeric_limits<float>::quiet_NaN());
    // Every channel pointer points at that same block.
    const std::vector<float*> channels ((size_t) numChannels, nans.data());
    // This constructor refers to the given channel pointers rather than copying them, so 2^31
    // samples need no more memory.
    juce::AudioBuffer<float> buffer (channels.data(), numChannels, numSamples);

    CapturingLogger log;
    AudioPipeline::Config config;
    AudioPipeline::Result result;

    // The chain refuses the buffer and returns false.
    EXPECT_FALSE (AudioPipeline::runStageChain (buffer, rate, config, {}, result, 0.0));
    EXPECT_EQ (result.errorMessage, "Invalid non-finite audio after File Load");
    // 32768 × 65536 = 2147483648 is printed in full. That single error line is all the chain logs.
    EXPECT_EQ (log.getMessages(), juce::StringArray ({ "[AudioPipeline] ERROR: Invalid non-finite audio after File Load (2147483648 samples)" }));
}

TEST (AudioPipelineStageChain, PeakReportWarnsOnlyAboveMinusOne)
{
    // The first peak line reports the buffer as it was loaded: one click of the given size.
    struct Case { float peak; const char* line; };

    const Case cases[] = {
        { 0.8912f,   "[GainStaging] Peak after File Load: -1.00 dBFS" },
        { 0.89126f,  "[GainStaging] Peak after File Load: -1.00 dBFS [WARNING: EXCEEDS -1.0 dBFS]" },
        { 1.5f,      "[GainStaging] Peak after File Load: 3.52 dBFS [WARNING: EXCEEDS -1.0 dBFS]" },
        { 1.0e-10f,  "[GainStaging] Peak after File Load: -144.00 dBFS" },
        { 2.0e-6f,   "[GainStaging] Peak after File Load: -100.00 dBFS" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.line);
        // 4800 silent frames with one negative click in the second channel, so the report must
        // take magnitudes over all channels.
        juce::AudioBuffer<float> buffer (2, 4800);
        buffer.clear();
        buffer.setSample (1, 100, -c.peak);

        CapturingLogger log;
        AudioPipeline::Config config;
        AudioPipeline::Result result;
        ASSERT_TRUE (AudioPipeline::runStageChain (buffer, rate, config, {}, result, 0.0));
        // The first GainStaging line is the File Load report. 0.89126 prints as -1.00 but lies
        // above 10^(-1/20) ≈ 0.891251, so the warning follows the value, not the rounded text. 1.5
        // gives 20·log10(1.5) ≈ 3.52.
        EXPECT_EQ (linesStartingWith (log.getMessages(), "[GainStaging] ")[0], c.line);
    }
}

TEST_F (AudioPipelineRoadTest, BypassSkipsOneStageAndKeepsEveryCheck)
{
    struct Case
    {
        // Which stage number to skip. 9 names no stage in this table, so nothing is bypassed.
        int bypass;
        bool eq, compressor;
        // A skipped stage loses its work lines, and for EQ and compressor also its stage header.
        juce::StringArray absent;    // line starts that must not appear
        juce::StringArray present;   // line starts that must still appear
    };

    const Case cases[] = {
        { 1, true, true,  { "[AudioPipeline/PreGain] " },
                          { "[AudioPipeline] Stage 1.6: Pre-Gain Leveling", "[GainStaging] Peak after PreGain: " } },
        { 2, true, true,  { "[AudioPipeline/DeEsser] " },
                          { "[AudioPipeline] Stage 1.7: Dynamic De-esser", "[GainStaging] Peak after De-esser: " } },
        { 3, true, true,  { "[AudioPipeline] Stage 3: ", "[AudioPipeline/EQ] " },
                          { "[GainStaging] Peak after Corrective/Enhancement EQ: " } },
        { 4, true, true,  { "[AudioPipeline] Stage 2: ", "[AudioPipeline/Compressor] " },
                          { "[GainStaging] Peak after Compressor: " } },
        { 5, true, true,  { "[AudioPipeline/Saturation] " },
                          { "[AudioPipeline] Stage 4: Harmonic Saturation", "[GainStaging] Peak after Saturation: " } },
        { 6, true, true,  { "[AudioPipeline/Normalization] " },
                          { "[AudioPipeline] Stage 5: Broadcast Normalization", "[GainStaging] Peak after Final Normalization: " } },
        { 7, true, true,  { "[AudioPipeline/Limiter] ", "[AudioPipeline/OutputTrim] " },
                          { "[AudioPipeline] Stage 6: True Peak Limiter", "[GainStaging] Peak after Limiter & Output Trim: " } },
        { 0, true, false, { "[AudioPipeline] Stage 2: ", "[AudioPipeline/Compressor] " },
                          { "[AudioPipeline] Stage 3: ", "[AudioPipeline/EQ] ", "[GainStaging] Peak after Compressor: " } },
        { 9, false, true, { "[AudioPipeline] Stage 3: ", "[AudioPipeline/EQ] " },
                          { "[AudioPipeline] Stage 2: ", "[AudioPipeline/Compressor] ", "[AudioPipeline/PreGain] ",
                            "[AudioPipeline/OutputTrim] " } },
    };

    config.denoise = false;
    // Written once for the whole table. Every case runs on the same take and overwrites the same
    // output.
    writeSpeech (input);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "bypass " << c.bypass << ", EQ " << c.eq << ", compressor " << c.compressor);
        // Only the log is cleared between cases; the directory and its files carry over.
        log.clear();
        config.bypassStage = c.bypass;
        config.eq = c.eq;
        // The last two rows turn off a stage by config instead of by bypass number. The log must
        // look the same as for the matching bypass.
        config.compressor = c.compressor;

        const auto result = run();
        ASSERT_TRUE (result.success) << result.errorMessage;

        const auto lines = log.getMessages();

        for (const auto& start : c.absent)
            EXPECT_FALSE (hasLineStartingWith (lines, start)) << start;

        for (const auto& start : c.present)
            EXPECT_TRUE (hasLineStartingWith (lines, start)) << start;

        // No bypass number, including 9, reaches the expander.
        EXPECT_TRUE (hasLineStartingWith (lines, "[AudioPipeline/Expander] ")) << "no number skips the expander";
        // Every stage keeps its peak report, whether it ran or not.
        EXPECT_EQ (linesStartingWith (lines, "[GainStaging] Peak after ").size(), 9);
    }
}

//==============================================================================
TEST_F (AudioPipelineRoadTest, CopyRoadCopiesTheAudioReachedSoFar)
{
    struct Case { const char* name; bool denoise; const char* source; };

    const Case cases[] = {
        { "denoised", true,  "_stage1_denoised.wav"    },
        { "no denoising", false, "_stage0_prefiltered.wav" },
    };

    config.compressor = false;
    // With both compressor and EQ off the road only copies a stage file to the output; the chain
    // never runs.
    config.eq = false;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        resetDirectory();
        writeSpeech (input);
        config.denoise = c.denoise;

        const auto result = run();
        ASSERT_TRUE (result.success) << result.errorMessage;

        // The output is a byte copy of the latest stage file: the denoised one when denoising ran,
        // otherwise the prefiltered one.
        EXPECT_EQ (contentsOf (output), contentsOf (directory.getChildFile (c.source)));
        // No peak reports and no "Loaded audio" line, so the audio was never decoded for the
        // chain.
        EXPECT_FALSE (hasLineStartingWith (log.getMessages(), "[GainStaging] "));
        EXPECT_FALSE (hasLineStartingWith (log.getMessages(), "[AudioPipeline] Loaded audio: "));
        // The COMPLETE line shows the result's processing time to one decimal.
        EXPECT_TRUE (log.contains ("[AudioPipeline] COMPLETE. Total time: "
                                   + juce::String (result.processingTimeMs, 1, false) + "ms"));
        // Only on this road does the denoised stage file stay after success; the default run lists
        // no such file.
        EXPECT_EQ (denoised.existsAsFile(), c.denoise) << "the denoised stage file stays on this road";
    }
}

TEST_F (AudioPipelineRoadTest, WithoutDenoisingOnlyALeftoverOfAnEarlierRunIsRemoved)
{
    struct Case { const char* name; bool fromEarlierRun; };

    const Case cases[] = {
        { "left by an earlier run",   true  },
        { "written during this run",  false },
    };

    config.denoise = false;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        resetDirectory();
        writeSpeech (input);
        // A file named like the denoised stage file, placed before the run.
        writeSpeech (denoised);

        if (c.fromEarlierRun)
            denoised.setLastModificationTime (juce::Time::getCurrentTime() - juce::RelativeTime::hours (1));

        const auto result = run();
        ASSERT_TRUE (result.success) << result.errorMessage;
        // With denoising off the engine reads "Skipped" and no noise-reduction stage is logged.
        EXPECT_EQ (result.denoiseEngine, "Skipped");
        EXPECT_FALSE (hasLineStartingWith (log.getMessages(), "[AudioPipeline] Stage 1: Noise Reduction"));
        // No feed is exported when denoising is off.
        EXPECT_FALSE (feed.exists());
        // Only the older file is removed as a leftover; the current one stays.
        EXPECT_EQ (denoised.existsAsFile(), ! c.fromEarlierRun);
    }
}

TEST_F (AudioPipelineRoadTest, PassthroughFeedsTheRecogniserThePrefilteredAudio)
{
    // Sets the variable for as long as this object lives. Under it the configured denoiser fails
    // and the road goes on with the prefiltered audio.
    const ScopedEnvironment failing ("VOXMENDER_STANDIN_MODE", "fail");
    writeSpeech (input);

    const auto result = run();
    ASSERT_TRUE (result.success) << result.errorMessage;
    EXPECT_EQ (result.denoiseEngine, "None (passthrough)");
    EXPECT_TRUE (log.contains ("[AudioPipeline] Denoise complete. Engine: None (passthrough)"));
    // The feed is a byte copy of the prefiltered audio, since nothing was denoised.
    EXPECT_EQ (contentsOf (feed), contentsOf (prefiltered));
    // No denoised stage file is made when the denoiser fails.
    EXPECT_FALSE (denoised.exists());

    // What the failed denoiser left stays for inspection; here that is nothing.
    EXPECT_EQ (listTree (directory), juce::StringArray ({ "_stage0_prefiltered.wav", "mastered.wav", "take.wav",
                                                          "take_asr_feed.wav" }));
}

//==============================================================================
TEST_F (AudioPipelineRoadTest, FailuresAreReportedAndLeaveAnEarlierOutputAlone)
{
    struct Case
    {
        const char* name;
        bool copyRoad;
        std::function<void()> prepare;
        // The message is built by a lambda so it can use the fixture's input path.
        std::function<juce::String()> message;
        const char* denoiseEngine;
    };

    // Text with a .wav name, which no audio reader accepts.
    const auto notAudio = [this] { input.replaceWithText ("these are not samples"); };
    // Nothing is written, so after resetDirectory the input is absent.
    const auto missing = [] {};

    const Case cases[] = {
        { "input no format reads", false, notAudio,
          [this] { return "Failed to read audio file for DSP processing: " + input.getFullPathName(); }, "None (passthrough)" },
        { "input no format reads, copy road", true, notAudio,
          [this] { return "Failed to read audio file: " + input.getFullPathName(); }, "None (passthrough)" },
        { "missing input", false, missing,
          [this] { return "Failed to read audio file for DSP processing: " + input.getFullPathName(); }, "Failed" },
        { "missing input, copy road", true, missing,
          [this] { return "Input file not found: " + input.getFullPathName(); }, "Failed" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        resetDirectory();
        c.prepare();
        // An earlier output that no failing run may replace.
        output.replaceWithText ("an earlier output");
        // Copy road when both compressor and EQ are off, stage road when both are on.
        config.compressor = config.eq = ! c.copyRoad;

        const auto result = run();

        EXPECT_FALSE (result.success);
        EXPECT_EQ (result.errorMessage, c.message());
        // An input no reader accepts still reaches the denoiser step and ends as passthrough. A
        // missing input ends as "Failed".
        EXPECT_EQ (result.denoiseEngine, c.denoiseEngine);
        // fromUTF8 builds the expected line from its UTF-8 bytes, so it compares equal to the
        // logged text. The warning appears exactly when the engine reads "Failed".
        EXPECT_EQ (log.contains (juce::String::fromUTF8 ("[AudioPipeline] WARNING: Denoise failed \xe2\x80\x94 continuing with original audio")),
                   result.denoiseEngine == "Failed");
        EXPECT_EQ (result.analysisJSON, "");
        EXPECT_GT (result.processingTimeMs, 0.0);
        // The analysis step reports that it could not read the input in all four cases.
        EXPECT_TRUE (log.contains ("[AudioPipeline] WARNING: Could not read input for Pass 1 analysis"));
        EXPECT_FALSE (hasLineStartingWith (log.getMessages(), "[AutoMap] "));
        EXPECT_FALSE (hasLineStartingWith (log.getMessages(), "[AudioPipeline] COMPLETE"));
        // A failed run leaves an earlier output exactly as it was.
        EXPECT_EQ (output.loadFileAsString(), "an earlier output");
        // No prefiltered stage file is left from a failed read.
        EXPECT_FALSE (prefiltered.exists());
        EXPECT_FALSE (feed.exists()) << "a copy of bytes no reader takes is no feed";
    }
}

TEST_F (AudioPipelineRoadTest, NonFiniteSamplesEndTheFileAfterTheLoad)
{
    // A denoiser that hands back 32-bit float audio holding NaN and infinity.
    auto poisoned = makeSpeechLike (1, twoSeconds, rate);
    poisoned.setSample (0, 10, std::numeric_limits<float>::quiet_NaN());
    poisoned.setSample (0, 20, std::numeric_limits<float>::infinity());
    poisoned.setSample (0, 30, -std::numeric_limits<float>::infinity());
    // A sibling of the test directory keeps the file out of listTree's results and out of
    // resetDirectory's reach. It is deleted right after the run.
    const auto poisonFile = directory.getSiblingFile (directory.getFileName() + "-poison.wav");
    // Written at 32 bits so the NaN and infinities survive; integer PCM cannot hold them.
    writeWav (poisonFile, poisoned, rate, 32);

    // The script copies the file to the denoiser's expected result name,
    // "<stem>_DeepFilterNet3.wav", in the directory passed as its third argument.
    const ScriptedProgram denoiser (directory, "denoiser", "cp '" + poisonFile.getFullPathName()
                                                    + "' \"$3/$(basename \"$1\" .wav)_DeepFilterNet3.wav\"");
    config.deepFilterPath = denoiser.program.getFullPathName();
    writeSpeech (input);
    output.replaceWithText ("an earlier output");

    const auto result = run();
    poisonFile.deleteFile();

    EXPECT_FALSE (result.success);
    EXPECT_EQ (result.errorMessage, "Invalid non-finite audio after File Load");
    EXPECT_EQ (result.denoiseEngine, "DeepFilterNet3");
    // All three non-finite samples are counted.
    EXPECT_TRUE (log.contains ("[AudioPipeline] ERROR: Invalid non-finite audio after File Load (3 samples)"));
    // The finite check runs before the first peak report, so no GainStaging line appears.
    EXPECT_FALSE (hasLineStartingWith (log.getMessages(), "[GainStaging] "));
    EXPECT_EQ (output.loadFileAsString(), "an earlier output");

    // After a failure the denoised stage file stays, beside the other side files.
    EXPECT_EQ (listTree (directory), juce::StringArray ({ "_stage0_prefiltered.wav", "_stage1_denoised.wav",
                                                          "mastered.wav", "take.wav", "take_asr_feed.wav" }));
}

TEST_F (AudioPipelineRoadTest, OutputDirectoryThatCannotBeMadeIsAFailure)
{
    writeSpeech (input);
    // A plain file where the output's parent directory should be made.
    const auto blocker = directory.getChildFile ("not a directory");
    blocker.replaceWithText ("a file where the output directory should be");
    const auto unreachable = blocker.getChildFile ("out").getChildFile ("mastered.wav");

    const auto result = AudioPipeline::process (input, unreachable, config);

    EXPECT_FALSE (result.success);
    EXPECT_EQ (result.errorMessage, "Failed to create output file: " + unreachable.getFullPathName());
    // Nothing is created, not even a stage file, when the output's directory cannot be made.
    EXPECT_EQ (listTree (directory), juce::StringArray ({ "not a directory", "take.wav" }));
}

TEST_F (AudioPipelineRoadTest, FailedWriteIsAFailureAndLeavesNoPartFile)
{
    // The stage file is the first write; a file-size limit makes it fail part-way.
    writeSpeech (input);
    output.replaceWithText ("an earlier output");

    rlimit before {};
    getrlimit (RLIMIT_FSIZE, &before);
    // With SIGXFSZ ignored, a write past the size limit fails with an error instead of ending the
    // process.
    const auto previousHandler = std::signal (SIGXFSZ, SIG_IGN);
    rlimit limited = before;
    // A 64 KiB limit. Two seconds of 16-bit mono at 48 kHz is 192000 bytes of samples, so the
    // stage file fails part way.
    limited.rlim_cur = 64 * 1024;
    ASSERT_EQ (setrlimit (RLIMIT_FSIZE, &limited), 0);

    const auto result = run();

    // Both limits are restored right after the call, so no later write in this or another test is
    // cut short.
    setrlimit (RLIMIT_FSIZE, &before);
    std::signal (SIGXFSZ, previousHandler);

    EXPECT_FALSE (result.success);
    EXPECT_EQ (result.errorMessage, "Failed to write " + prefiltered.getFullPathName());
    EXPECT_EQ (output.loadFileAsString(), "an earlier output");
    // Neither a partial stage file nor any work directory is left, and the earlier output stays.
    EXPECT_EQ (listTree (directory), juce::StringArray ({ "mastered.wav", "take.wav" }));
}

//==============================================================================
TEST_F (AudioPipelineRoadTest, SideFilesNeverReplaceTheInputAndTheOutputWinsItsName)
{
    struct Case { const char* inputName; const char* outputName; };

    // Each case gives the input or the output a name that one of the road's side files would also
    // take.
    const Case cases[] = {
        { "_stage0_prefiltered.wav", "mastered.wav" },
        { "_stage1_denoised.wav",    "mastered.wav" },   // and it is no leftover to remove
        { "take.wav",                "_stage0_prefiltered.wav" },
        { "take.wav",                "take_asr_feed.wav" },
        { "take.wav",                "take.wav" },       // output over its own input
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.inputName << " -> " << c.outputName);
        resetDirectory();
        const auto namedInput = directory.getChildFile (c.inputName);
        const auto namedOutput = directory.getChildFile (c.outputName);
        writeSpeech (namedInput);
        // Backdating the input makes a denoised-named input look like a leftover of an earlier
        // run. It must still not be removed.
        namedInput.setLastModificationTime (juce::Time::getCurrentTime() - juce::RelativeTime::hours (1));
        const auto inputBefore = contentsOf (namedInput);

        // Called directly with the case's paths instead of the fixture's input and output.
        const auto result = AudioPipeline::process (namedInput, namedOutput, config);
        ASSERT_TRUE (result.success) << result.errorMessage;

        // Whatever the names, the output holds the master, not a side file that landed on it.
        EXPECT_NEAR (peakOf (readWav (namedOutput)), outputPeak, lsb16) << "the output holds the mastered audio";

        // When output and input are the same file the input is meant to be replaced, so its bytes
        // are not compared.
        if (namedInput != namedOutput)
        {
            EXPECT_EQ (contentsOf (namedInput), inputBefore);
        }

        // No work directory is left behind after any case.
        EXPECT_FALSE (directory.findChildFiles (juce::File::findDirectories, false).size() > 0) << "work left behind";
    }
}

TEST_F (AudioPipelineRoadTest, NoSideFileEverReplacesAnOutput)
{
    // Another call's stage file must not land on an output of that name, however the
    // calls interleave, and a failed call leaves an earlier output of that name alone.
    const auto inputs = directory.getChildFile ("in");
    const auto out = directory.getChildFile ("out");
    inputs.createDirectory();
    config.denoise = false;

    const auto namedLikeStageFile = inputs.getChildFile ("_stage0_prefiltered.wav");
    // Half a second, 24000 frames, with seed 3. Its length tells its master apart from the
    // two-second stage files of the other calls.
    writeWav (namedLikeStageFile, makeSpeechLike (1, 24000, rate, 3), rate);

    // Five more two-second takes with seeds 0 to 4, run at the same time as the stage-file-named
    // take.
    for (int take = 0; take < 5; ++take)
        writeSpeech (inputs.getChildFile ("take" + juce::String (take) + ".wav"), 1, rate, take);

    // Three rounds give the threads more chances to interleave differently.
    for (int round = 0; round < 3; ++round)
    {
        SCOPED_TRACE (round);
        // Each round starts without an output directory, so the calls race to create it.
        out.deleteRecursively();
        std::vector<std::thread> threads;

        for (const auto& file : inputs.findChildFiles (juce::File::findFiles, false))
            threads.emplace_back ([&, file] { AudioPipeline::process (file, out.getChildFile (file.getFileName()), config); });

        for (auto& thread : threads)
            thread.join();

        const auto mastered = readWav (out.getChildFile ("_stage0_prefiltered.wav"));
        // The output named like a stage file holds that take's own 24000-frame master.
        EXPECT_EQ (mastered.buffer.getNumSamples(), 24000);
        EXPECT_NEAR (peakOf (mastered), outputPeak, lsb16);
    }

    // A call that fails after its stage file was made, its output named like that file: the
    // denoiser's output is sound, but a directory stands where the recogniser feed goes.
    const ScriptedProgram denoiser (directory, "denoiser", "cp \"$1\" \"$3/$(basename \"$1\" .wav)_DeepFilterNet3.wav\"; "
                                                           "mkdir -p \"$3/../../take0_asr_feed.wav/in the way\"");
    config.denoise = true;
    config.deepFilterPath = denoiser.program.getFullPathName();
    const auto earlier = out.getChildFile ("_stage0_prefiltered.wav");
    earlier.replaceWithText ("an earlier output");

    // The output is named like the stage file and already holds an earlier output.
    const auto result = AudioPipeline::process (inputs.getChildFile ("take0.wav"), earlier, config);

    EXPECT_FALSE (result.success);
    EXPECT_TRUE (result.errorMessage.startsWith ("Failed to write ")) << result.errorMessage;
    // The failed call leaves the earlier file of that name as it was.
    EXPECT_EQ (earlier.loadFileAsString(), "an earlier output");
}

TEST_F (AudioPipelineRoadTest, OutputThatIsADirectoryFailsLeavesItAndKeepsTheDenoisedAudio)
{
    // An empty directory would be removed by JUCE's rename; either kind must stay as it was.
    for (const bool empty : { true, false })
    {
        SCOPED_TRACE (empty ? "empty directory" : "directory with a file");
        resetDirectory();
        writeSpeech (input);
        // The output path is a directory before the run.
        output.createDirectory();

        if (! empty)
            output.getChildFile ("in the way.txt").replaceWithText ("a directory where the output should go");

        // A snapshot of the directory's contents before the run, to compare after it.
        const auto before = listTree (output);
        const auto result = run();

        EXPECT_FALSE (result.success);
        // The failure names the output path that could not be created as a file.
        EXPECT_EQ (result.errorMessage, "Failed to create output file: " + output.getFullPathName());
        EXPECT_TRUE (output.isDirectory());
        EXPECT_EQ (listTree (output), before);
        // After the failure the denoised and prefiltered stage files and the feed all stay.
        EXPECT_TRUE (denoised.existsAsFile());
        EXPECT_TRUE (prefiltered.existsAsFile());
        EXPECT_TRUE (feed.existsAsFile());
    }
}

TEST_F (AudioPipelineRoadTest, SideFilesAndLeftoverRemovalNeverReachAnInputOfTheRun)
{
    // An in-place run in which takes are named like side files, one call after another: each
    // call's side files would land on those takes, and its leftover rule remove one, before
    // the takes' own calls had read them.
    const auto take = directory.getChildFile ("p.wav");
    // p.wav's side files would be named exactly like the other three inputs: its feed, its
    // prefiltered file and its denoised file.
    const juce::Array<juce::File> takes { take, directory.getChildFile ("p_asr_feed.wav"), prefiltered, denoised };

    for (const bool copyRoad : { false, true })
    {
        SCOPED_TRACE (copyRoad ? "copy road" : "stage road");
        resetDirectory();
        // Copy road when both compressor and EQ are off, stage road when both are on.
        config.compressor = config.eq = ! copyRoad;

        for (int i = 0; i < takes.size(); ++i)
            writeSpeech (takes[i], 1, rate, i + 1);

        // Backdating makes the denoised-named input match the leftover rule, which must still
        // spare it.
        denoised.setLastModificationTime (juce::Time::getCurrentTime() - juce::RelativeTime::hours (1));

        std::vector<juce::MemoryBlock> before;
        for (const auto& file : takes)
            before.push_back (contentsOf (file));

        // Registers the run's inputs for the calls that follow. TearDown clears the list again.
        AudioPipeline::protectRunInputs (takes);
        const auto result = AudioPipeline::process (take, take, config);
        // An in-place run: p.wav is replaced by its own master.
        ASSERT_TRUE (result.success) << result.errorMessage;

        // Starts at 1 because takes[0] is p.wav, which its own master has replaced.
        for (int i = 1; i < takes.size(); ++i)
            EXPECT_EQ (contentsOf (takes[i]), before[(size_t) i]) << takes[i].getFileName();

        // Only the four inputs remain, so no side file was written beside them under another name.
        EXPECT_EQ (listTree (directory), juce::StringArray ({ "_stage0_prefiltered.wav", "_stage1_denoised.wav",
                                                              "p.wav", "p_asr_feed.wav" }));

        // An output on another input of the run fails before anything is made.
        const auto refused = AudioPipeline::process (take, takes[1], config);
        EXPECT_FALSE (refused.success);
        EXPECT_EQ (refused.errorMessage, "Output would replace another input of the run: " + takes[1].getFullPathName());
        EXPECT_EQ (contentsOf (takes[1]), before[1]);
        // The refusal comes before any file is made, so the directory still holds four entries.
        EXPECT_EQ (listTree (directory).size(), 4);
    }
}

TEST_F (AudioPipelineRoadTest, WorkDirectoryWhoseNameIsTakenIsNeverShared)
{
   #if defined (__GLIBC__)
    config.denoise = false;
    writeSpeech (input);
    // The mkdir replacement will take the first work directory the run tries to make.
    takeNextWorkDirectoryName = true;

    const auto result = run();

    // A cleared flag shows a work directory with the expected prefix was asked for.
    ASSERT_FALSE (takeNextWorkDirectoryName.load()) << "no work directory was made";
    ASSERT_TRUE (result.success) << result.errorMessage;
    // The run still succeeds, so it worked somewhere other than the taken name.
    EXPECT_NEAR (peakOf (readWav (output)), outputPeak, lsb16);

    // The other owner's directory is as it was: the call neither worked in it nor removed it.
    const juce::File taken (takenWorkDirectory);
    // The taken directory still holds only the other owner's file; the call neither worked in it
    // nor removed it.
    EXPECT_EQ (listTree (taken), juce::StringArray ({ "someone else's" }));
    // Besides the taken directory only the take, its master and the prefiltered stage file remain.
    // There is no feed because denoising is off.
    const juce::StringArray expected { taken.getFileName(), taken.getFileName() + "/someone else's",
                                       "_stage0_prefiltered.wav", "mastered.wav", "take.wav" };
    EXPECT_EQ (listTree (directory), expected);
   #else
    // The replacement mkdir exists only on glibc, so other systems skip this test.
    GTEST_SKIP() << "taking a name first needs glibc's mkdir to be replaceable";
   #endif
}

TEST_F (AudioPipelineRoadTest, DenoiserLeftoversThatCannotBeMovedAreLoggedAndKept)
{
    // A denoiser that fails and leaves a file in its work directory, after putting a directory
    // in the way of that work directory's place beside the output.
    const ScriptedProgram denoiser (directory, "denoiser",
                                    "work=$(dirname \"$3\")\n"
                                    "mkdir -p \"$(dirname \"$(dirname \"$work\")\")/$(basename \"$work\")/in the way\"\n"
                                    "echo partial > \"$3/partial.wav\"\n"
                                    "exit 1");
    // The script runs instead of the configured denoiser.
    config.deepFilterPath = denoiser.program.getFullPathName();
    writeSpeech (input);

    const auto result = run();

    // A failing denoiser still gives a successful run, through passthrough.
    ASSERT_TRUE (result.success) << result.errorMessage;
    EXPECT_EQ (result.denoiseEngine, "None (passthrough)");

    const auto warnings = linesStartingWith (log.getMessages(), "[AudioPipeline] WARNING: Could not move the denoiser's leftovers to ");
    // One warning per failed move of the leftovers.
    ASSERT_EQ (warnings.size(), 1);

    // Searches the whole tree, so the file is found wherever it ended up.
    const auto leftovers = directory.findChildFiles (juce::File::findFiles, true, "partial.wav");
    ASSERT_EQ (leftovers.size(), 1) << "what the denoiser left was lost";
    // The file sits in the directory given as the script's third argument. Its grandparent is the
    // work directory, which the warning must name as where the leftovers stay.
    EXPECT_TRUE (warnings[0].endsWith ("; they stay in " + leftovers[0].getParentDirectory().getParentDirectory().getFullPathName()))
        << warnings[0];
}

TEST_F (AudioPipelineRoadTest, DenoisedFileThisRunWroteIsNoLeftoverWhateverItsTime)
{
    // A copy-road call leaves its denoised audio; a file system that keeps coarse or skewed
    // times may date it before the run. A later call of the run must still leave it alone.
    writeSpeech (input);
    config.compressor = config.eq = false;
    // The first call takes the copy road, which leaves its denoised stage file behind.
    ASSERT_TRUE (run().success);
    ASSERT_TRUE (denoised.existsAsFile());
    // Backdated as a coarse or skewed file system might stamp it.
    denoised.setLastModificationTime (juce::Time::getCurrentTime() - juce::RelativeTime::hours (1));

    config.compressor = config.eq = true;
    config.denoise = false;
    // A second call in the same directory with denoising off, the case in which an old denoised
    // file would count as a leftover.
    ASSERT_TRUE (AudioPipeline::process (input, directory.getChildFile ("second.wav"), config).success);

    // The file the run itself wrote stays, despite its old time.
    EXPECT_TRUE (denoised.existsAsFile());
}

TEST_F (AudioPipelineRoadTest, CopyRoadOntoItsOwnInputCopiesTheStageFile)
{
    config.compressor = config.eq = false;
    config.denoise = false;
    writeSpeech (input);

    // Copy road with the output on its own input.
    const auto result = AudioPipeline::process (input, input, config);

    ASSERT_TRUE (result.success) << result.errorMessage;
    // With denoising off, the input is replaced by the prefiltered stage file's bytes.
    EXPECT_EQ (contentsOf (input), contentsOf (prefiltered));
}

TEST_F (AudioPipelineRoadTest, HeaderClaimingMoreThanTheFileHoldsIsReadForWhatIsThere)
{
    // 8000 frames, one sixth of a second at 48 kHz.
    writeWav (input, makeSpeechLike (1, 8000, rate), rate);

    // Claim two gigabytes of samples in both the RIFF and the data chunk sizes.
    juce::MemoryBlock bytes = contentsOf (input);
    auto* data = static_cast<char*> (bytes.getData());
    static constexpr char dataId[] = "data";
    // The offset of the first "data" bytes in the file, the data chunk's id.
    const auto dataChunk = (int) (std::search (data, data + bytes.getSize(), dataId, dataId + 4) - data);
    // If the id is missing, std::search returns the end and this check fails.
    ASSERT_LT (dataChunk, (int) bytes.getSize());
    // 0x7ffffff0 claims almost 2 GiB. swapIfBigEndian puts it in RIFF's little-endian order on any
    // host.
    const auto claim = juce::ByteOrder::swapIfBigEndian ((juce::uint32) 0x7ffffff0);
    // Offset 4 is the RIFF size, and 4 bytes past the data id is the data chunk's size.
    std::memcpy (data + 4, &claim, 4);
    std::memcpy (data + dataChunk + 4, &claim, 4);
    input.replaceWithData (bytes.getData(), bytes.getSize());

    config.denoise = false;
    const auto result = run();

    ASSERT_TRUE (result.success) << result.errorMessage;
    // Only the 8000 frames present are loaded. 8000 / 48000 ≈ 0.17 s.
    EXPECT_TRUE (log.contains ("[AudioPipeline] Loaded audio: 1ch, 48000Hz, 8000 samples (0.17s)"));
    EXPECT_EQ (readWav (output).buffer.getNumSamples(), 8000);
}

TEST_F (AudioPipelineRoadTest, OggVorbisInsideAWavIsMasteredAtItsFullLength)
{
    constexpr int oneAndAHalfSeconds = 72000;
    // Ogg Vorbis data wrapped in a WAV file, 72000 frames or 1.5 s.
    writeOggVorbisInWav (input, makeSpeechLike (1, oneAndAHalfSeconds, rate), rate);

    config.denoise = false;
    const auto result = run();

    ASSERT_TRUE (result.success) << result.errorMessage;
    // The master must keep all 72000 frames.
    EXPECT_EQ (readWav (output).buffer.getNumSamples(), oneAndAHalfSeconds);
}

TEST_F (AudioPipelineRoadTest, CompressedSamplesAreMasteredWholeOrRefusedByName)
{
    // Whether a reader here opens these depends on the system; none may cut them short.
    constexpr int numFrames = 24000;
    // 48000 as an int for the WAV format fields.
    constexpr int sampleRate = (int) rate;
    // An extension size of zero: no extra format bytes follow.
    constexpr int noExtension = 0;

    const auto writeCompanded = [=] (const juce::File& file, int formatTag)
    {
        juce::MemoryOutputStream extension;
        extension.writeShort (noExtension);
        // One channel at 48 kHz with one byte per sample, so the byte rate equals the sample rate
        // and the block align is 1 at 8 bits.
        writeRiffWave (file, makeWavFormat (formatTag, 1, sampleRate, sampleRate, 1, 8, extension.getMemoryBlock()),
                       makeNoiseBytes (numFrames), numFrames);
    };

    const auto writeImaAdpcm = [=] (const juce::File& file)
    {
        constexpr int imaAdpcmTag = 0x11;
        constexpr int blockAlign = 1024;
        constexpr int blockHeaderBytes = 4;   // first sample, step index, reserved byte
        // The block header carries one sample, and each of the remaining 1020 bytes carries two
        // 4-bit samples: 1020 × 2 + 1 = 2041 frames per block.
        constexpr int framesPerBlock = (blockAlign - blockHeaderBytes) * 2 + 1;
        // Rounds up: 24000 frames need 12 blocks of 2041, since 11 blocks hold only 22451.
        constexpr int numBlocks = (numFrames + framesPerBlock - 1) / framesPerBlock;

        // Every block starts from silence at the smallest step; its nibbles are noise.
        auto samples = makeNoiseBytes ((size_t) (numBlocks * blockAlign));

        // Clears each block's four header bytes, so every block starts at sample 0 with step index
        // 0.
        for (int block = 0; block < numBlocks; ++block)
            std::memset (static_cast<char*> (samples.getData()) + block * blockAlign, 0, blockHeaderBytes);

        juce::MemoryOutputStream extension;
        // Two extension bytes follow, holding the frames per block.
        extension.writeShort (2);
        extension.writeShort ((short) framesPerBlock);
        // Byte rate 48000 × 1024 / 2041 = 24082 in integer division, 4 bits per sample.
        writeRiffWave (file, makeWavFormat (imaAdpcmTag, 1, sampleRate, sampleRate * blockAlign / framesPerBlock,
                                            blockAlign, 4, extension.getMemoryBlock()),
                       samples, numFrames);
    };

    struct Case { const char* name; const char* fileName; std::function<void (const juce::File&)> write; };

    const Case cases[] = {
        { "mu-law WAV",    "take.wav",  [&] (auto& f) { writeCompanded (f, 7); } },
        { "A-law WAV",     "take.wav",  [&] (auto& f) { writeCompanded (f, 6); } },
        { "IMA ADPCM WAV", "take.wav",  [&] (auto& f) { writeImaAdpcm (f); } },
        { "mu-law AIFC",   "take.aif", [&] (auto& f) { writeAifc (f, "ulaw", numFrames, 16, makeNoiseBytes (numFrames)); } },
    };

    config.denoise = false;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        resetDirectory();
        const auto take = directory.getChildFile (c.fileName);
        c.write (take);

        const auto result = AudioPipeline::process (take, output, config);

        // A reader may refuse a format, but never cut it short. Success must bring the full 24000
        // frames, and failure must give the read error.
        if (result.success)
            EXPECT_EQ (readWav (output).buffer.getNumSamples(), numFrames);
        else
            EXPECT_EQ (result.errorMessage, "Failed to read audio file for DSP processing: " + take.getFullPathName());
    }
}

TEST_F (AudioPipelineRoadTest, RecordingTooLongForABufferIsRefused)
{
    // An 8-bit mono WAV of a little over 2^31 frames, as a sparse file: nothing is read.
    juce::MemoryOutputStream header;
    // 2147483647 + 100 = 2147483747 bytes. At 8-bit mono that is the same number of frames, just
    // over the int range.
    const auto dataBytes = (juce::int64) std::numeric_limits<int>::max() + 100;
    // -1 writes 0xFFFFFFFF as the RIFF size.
    header.write ("RIFF", 4);  header.writeInt (-1);  header.write ("WAVE", 4);
    header.write ("fmt ", 4);  header.writeInt (16);
    // PCM (tag 1), one channel, 8000 Hz, and 8000 bytes per second.
    header.writeShort (1);  header.writeShort (1);  header.writeInt (8000);  header.writeInt (8000);
    header.writeShort (1);  header.writeShort (8);
    // The data size is also 0xFFFFFFFF, so only the file's real length gives the frame count.
    header.write ("data", 4);  header.writeInt (-1);
    input.replaceWithData (header.getData(), header.getDataSize());
    // Extending with truncate makes the rest of the file read as zeros without writing them.
    ASSERT_EQ (truncate (input.getFullPathName().toRawUTF8(), (off_t) (header.getDataSize() + dataBytes)), 0);

    output.replaceWithText ("an earlier output");
    const auto result = run();

    EXPECT_FALSE (result.success);
    // The message gives the frame count and the int limit it exceeds.
    EXPECT_EQ (result.errorMessage, "Audio file too long to process (" + juce::String (dataBytes)
                                        + " samples per channel, at most 2147483647): " + input.getFullPathName());
    EXPECT_EQ (output.loadFileAsString(), "an earlier output");
    // The refusal comes before any analysis, so the analyzer logs nothing.
    EXPECT_FALSE (hasLineStartingWith (log.getMessages(), "[AudioAnalyzer]"));
}

//==============================================================================
namespace
{
    /** The energy of a over that of b, in dB. */
    double energyRatioDB (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
    {
        // Sums over a's channels and samples, so b must have at least as many of each.
        double energyA = 0.0, energyB = 0.0;

        for (int ch = 0; ch < a.getNumChannels(); ++ch)
            for (int i = 0; i < a.getNumSamples(); ++i)
            {
                energyA += juce::square ((double) a.getSample (ch, i));
                energyB += juce::square ((double) b.getSample (ch, i));
            }

        // The ratio in decibels. Energy a at one millionth of energy b gives -60 dB.
        return 10.0 * std::log10 (energyA / energyB);
    }

    juce::AudioBuffer<float> differenceOf (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
    {
        juce::AudioBuffer<float> difference;
        // Starts from a copy of a, then subtracts b channel by channel.
        difference.makeCopyOf (a);

        for (int ch = 0; ch < a.getNumChannels(); ++ch)
            difference.addFrom (ch, 0, b, ch, 0, a.getNumSamples(), -1.0f);

        return difference;
    }

    /** How far below a steady tone everything else lies in the last second of the first
        channel, in dB: the tone and its first harmonics are taken out by projection, which
        is exact over the whole cycles of a whole number of hertz in one second.
    */
    double noiseBelowToneDB (const Audio& audio, double frequency)
    {
        constexpr int harmonics = 9;
        // A one-second window. At 48 kHz a 997 Hz tone fits exactly 997 whole cycles in it.
        const auto window = (int) audio.sampleRate;
        const auto start = audio.buffer.getNumSamples() - window;
        const auto* samples = audio.buffer.getReadPointer (0, start);

        // The residual starts as the raw window, and each fitted harmonic is subtracted from it in
        // turn.
        std::vector<double> residual (samples, samples + window);
        double toneEnergy = 0.0;

        for (int k = 1; k <= harmonics; ++k)
        {
            // The phase step per sample for harmonic k. The phase uses start + i so the fit runs
            // on the buffer's own time.
            const auto omega = juce::MathConstants<double>::twoPi * k * frequency / audio.sampleRate;
            double re = 0.0, im = 0.0;

            for (int i = 0; i < window; ++i)
            {
                re += samples[i] * std::cos (omega * (start + i));
                im += samples[i] * std::sin (omega * (start + i));
            }

            // Scaling the correlations by 2/N gives the amplitudes of the cosine and sine parts.
            re *= 2.0 / window;
            im *= 2.0 / window;

            // Only the fundamental counts as tone. Its energy is amplitude squared over 2, times N
            // samples.
            if (k == 1)
                toneEnergy = (re * re + im * im) / 2.0 * window;

            // Over whole cycles the harmonics are orthogonal, so subtracting each fitted part
            // removes it exactly and leaves the rest.
            for (int i = 0; i < window; ++i)
                residual[(size_t) i] -= re * std::cos (omega * (start + i)) + im * std::sin (omega * (start + i));
        }

        double noiseEnergy = 0.0;

        for (auto r : residual)
            noiseEnergy += r * r;

        // Tone energy over what is left, in dB.
        return 10.0 * std::log10 (toneEnergy / noiseEnergy);
    }
}

// A take of more than 16 bits reaches the chain as it is: samples above full scale are
// not clipped and low-level detail is not rounded away before the gains have set the level.
TEST_F (AudioPipelineRoadTest, TakesOfMoreThan16BitsReachTheChainUnclippedAndUnrounded)
{
    constexpr double takeRate = 44100.0;
    auto speech = makeSpeechLike (1, (int) (2 * takeRate), takeRate);
    // Scales the peak to exactly full scale, so the gains below set the peak at -6 and +12 dBFS.
    speech.applyGain (1.0f / speech.getMagnitude (0, speech.getNumSamples()));

    // A denoiser that hands back what it was given, so that only the road's own files and
    // FFmpeg's round trip to 48 kHz and back lie between the take and the chain.
    const ScriptedProgram identity (directory, "denoiser", "cp \"$1\" \"$3/$(basename \"$1\" .wav)_DeepFilterNet3.wav\"");

    for (const bool denoise : { false, true })
    {
        SCOPED_TRACE (denoise ? "through the 48 kHz round trip" : "no denoising");
        config.denoise = denoise;
        config.deepFilterPath = identity.program.getFullPathName();

        Audio masters[2];
        // +12 dBFS is four times full scale, which only a float file can hold unclipped.
        const float peaksDB[] = { -6.0f, 12.0f };

        for (int take = 0; take < 2; ++take)
        {
            resetDirectory();
            auto scaled = speech;
            scaled.applyGain (juce::Decibels::decibelsToGain (peaksDB[take]));
            // Written at 32 bits, the take holds the over-full-scale peak.
            writeWav (input, scaled, takeRate, 32);

            const auto result = run();
            ASSERT_TRUE (result.success) << result.errorMessage;
            // The stage file keeps the take's 32 bits instead of dropping to 16.
            EXPECT_EQ (readWav (prefiltered).bitsPerSample, 32);

            EXPECT_EQ (result.denoiseEngine, denoise ? "DeepFilterNet3" : "Skipped");

            masters[take] = readWav (output);
            ASSERT_EQ (masters[take].buffer.getNumSamples(), speech.getNumSamples());
        }

        // Masters of the two levels must match within -60 dB. Any clip on the +12 dB take or any
        // rounding before the gains would show in the difference.
        EXPECT_LT (energyRatioDB (differenceOf (masters[0].buffer, masters[1].buffer), masters[0].buffer), -60.0);
    }

    config.denoise = false;

    for (const int bitsPerSample : { 32, 24 })
    {
        SCOPED_TRACE (juce::String (bitsPerSample) + " bits");
        resetDirectory();
        // A 997 Hz sine at -70 dBFS. Rounded to 16 bits it would sit only about 98 - 70 = 28 dB
        // above its rounding noise.
        writeWav (input, makeSine (1, (int) (2 * rate), rate, 997.0, juce::Decibels::decibelsToGain (-70.0)), rate, bitsPerSample);

        const auto result = run();
        ASSERT_TRUE (result.success) << result.errorMessage;
        // More than 70 dB to the residual shows the low-level tone was raised before any 16-bit
        // rounding.
        EXPECT_GT (noiseBelowToneDB (readWav (output), 997.0), 70.0);
    }

    // A 16-bit take keeps its 16-bit stage file.
    resetDirectory();
    writeSpeech (input);
    ASSERT_TRUE (run().success);
    // A 16-bit take keeps a 16-bit stage file.
    EXPECT_EQ (readWav (prefiltered).bitsPerSample, 16);
}

// FFmpeg's round trip to 48 kHz and back moves a length by a sample or, for the shortest
// takes, hands back nothing at all; the master keeps its take's length whatever came back.
TEST_F (AudioPipelineRoadTest, MasterIsExactlyAsLongAsItsTake)
{
    struct Case { double sampleRate; int numFrames; };

    // Lengths that FFmpeg's round trip can shorten or lengthen, down to a single frame at 8 kHz.
    const Case cases[] = {
        { 22050.0, 12345 }, { 32000.0, 12345 }, { 44100.0, 12345 }, { 44100.0, 4411 },
        { 8000.0, 1 }, { 8000.0, 2 }, { 8000.0, 13 }, { 8000.0, 24 }, { 8000.0, 25 }, { 8000.0, 30 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.numFrames) + " frames at " + juce::String (c.sampleRate) + " Hz");
        resetDirectory();
        writeWav (input, makeSpeechLike (2, c.numFrames, c.sampleRate), c.sampleRate);

        const auto result = run();
        ASSERT_TRUE (result.success) << result.errorMessage;

        const auto mastered = readWav (output);
        EXPECT_EQ (mastered.sampleRate, c.sampleRate);
        // The master and the feed both keep exactly the take's frame count.
        EXPECT_EQ (mastered.buffer.getNumSamples(), c.numFrames);
        EXPECT_EQ (readWav (feed).buffer.getNumSamples(), c.numFrames);
    }
}

//==============================================================================
TEST_F (AudioPipelineRoadTest, CallsAtTheSameTimeIntoOneDirectoryMatchCallsOneAfterAnother)
{
    constexpr int numCalls = 8;
    const auto inputs = directory.getChildFile ("in");
    const auto oneByOne = directory.getChildFile ("sequential");
    const auto together = directory.getChildFile ("parallel");
    inputs.createDirectory();

    // Calls alternate mono and stereo, and calls 0, 3 and 6 are at 44.1 kHz, so the resampling and
    // the plain road run side by side.
    for (int call = 0; call < numCalls; ++call)
        writeSpeech (inputs.getChildFile ("take" + juce::String (call) + ".wav"), 1 + call % 2, call % 3 == 0 ? 44100.0 : rate, call);

    const auto nameOf = [] (int call) { return "take" + juce::String (call) + ".wav"; };

    // The one-by-one results are the baseline the parallel calls must reproduce.
    for (int call = 0; call < numCalls; ++call)
        ASSERT_TRUE (AudioPipeline::process (inputs.getChildFile (nameOf (call)), oneByOne.getChildFile (nameOf (call)), config).success);

    std::vector<std::thread> threads;
    // Counted atomically because the threads finish in any order.
    std::atomic<int> succeeded { 0 };

    for (int call = 0; call < numCalls; ++call)
        threads.emplace_back ([&, call]
        {
            if (AudioPipeline::process (inputs.getChildFile (nameOf (call)), together.getChildFile (nameOf (call)), config).success)
                ++succeeded;
        });

    for (auto& thread : threads)
        thread.join();

    EXPECT_EQ (succeeded.load(), numCalls);

    for (int call = 0; call < numCalls; ++call)
    {
        SCOPED_TRACE (nameOf (call));
        // Each master and each feed must be byte for byte the same as its one-by-one counterpart.
        EXPECT_EQ (contentsOf (together.getChildFile (nameOf (call))), contentsOf (oneByOne.getChildFile (nameOf (call))));
        const auto feedName = "take" + juce::String (call) + "_asr_feed.wav";
        EXPECT_EQ (contentsOf (together.getChildFile (feedName)), contentsOf (oneByOne.getChildFile (feedName)));
    }

    // The same file trees, so no call left a work directory or a stray side file behind.
    EXPECT_EQ (listTree (together), listTree (oneByOne));
}
